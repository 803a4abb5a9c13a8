/*
 * vornu: scheduled file maintenance for a host application.
 *
 * The public C interface of the module: the two rule records, the result
 * codes, the message callback and the 21 exports.
 *
 * Every text that crosses this interface is GBK (code page 936), zero
 * terminated: rule fields, paths and the messages handed to the callback.
 * Records are flat, little-endian and fixed in size; their layout is also the
 * layout of the rule file and of remote calls, so it never changes.
 */
#ifndef VORNU_H_
#define VORNU_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VORNU_CALL __stdcall
#define VORNU_API
#else
#define VORNU_CALL
#define VORNU_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes shared by every export. */
enum {
  VORNU_OK = 0,
  VORNU_BUSY = -984,        /* a worker runs (also: auto run with no rule) */
  VORNU_NO_RULE = -988,     /* no rule has this id */
  VORNU_NO_PARAM_FN = -992, /* remote: the remote-call library lacks a function */
  VORNU_NOT_INIT = -996,    /* module not initialised */
  VORNU_FAIL = -1000        /* bad argument or failure */
};

#pragma pack(push, 1)

/* When a rule runs: an interval in minutes, or a time of day (HHMM) on every
 * day, on one day of the month, or on the weekdays of a mask (bit 0 Monday
 * .. bit 5 Saturday). */
typedef struct VornuSchedule {
  uint16_t interval; /* minutes, 1..1440; 0 = calendar schedule */
  uint16_t day;      /* day of month 1..31; 0 = any */
  uint16_t wkday;    /* weekday mask; 0 = any */
  uint16_t time;     /* HHMM; 0 is midnight */
} VornuSchedule;

/* A cleanup rule: 440 bytes. */
typedef struct ClearRule {
  int32_t id;
  int32_t enable;
  uint32_t keep_days;
  uint32_t disk_free; /* percent of the disk's size, 0 or 5..95 */
  VornuSchedule schedule;
  char desc[32];
  char path[256];
  char ext[32];         /* name fragments separated by "," */
  char size_filter[32]; /* "lo,hi" kilobytes */
  char date_filter[32]; /* "lo,hi" YYYYMMDD */
  char time_filter[32]; /* "lo,hi" HHMM */
} ClearRule;

/* A backup rule: 564 bytes. */
typedef struct BackupRule {
  int32_t id;
  int32_t enable;
  uint32_t keep_days; /* retention of archives; 0 = for ever */
  VornuSchedule schedule;
  char desc[32]; /* first part of every archive name */
  char source[256];
  char target[256];
} BackupRule;

#pragma pack(pop)

/* Receives every progress message (GBK, at most 1,023 bytes, valid only
 * during the call) with the context given at registration. Called from the
 * host's threads and the worker thread, possibly at once. */
typedef void(VORNU_CALL* MsgCallback)(const char* text, void* context);

VORNU_API int32_t VORNU_CALL vornu_init(void);
VORNU_API int32_t VORNU_CALL vornu_deinit(void);
VORNU_API int32_t VORNU_CALL vornu_set_cfg(const int32_t* value);
VORNU_API int32_t VORNU_CALL vornu_get_cfg(int32_t* value);
VORNU_API int32_t VORNU_CALL vornu_regist_msg(MsgCallback callback, void* context);
VORNU_API int32_t VORNU_CALL vornu_auto_run(void);
VORNU_API int32_t VORNU_CALL vornu_stop_run(void);
VORNU_API int32_t VORNU_CALL vornu_is_run(void);
VORNU_API int32_t VORNU_CALL vornu_man_run(int32_t id);
VORNU_API int32_t VORNU_CALL vornu_backup(const char* source, const char* archive);
VORNU_API int32_t VORNU_CALL vornu_restore(const char* archive, const char* target_dir);
VORNU_API int32_t VORNU_CALL vornu_del_rule(int32_t id);
VORNU_API int32_t VORNU_CALL vornu_enable_rule(int32_t id, int32_t enable);
VORNU_API int32_t VORNU_CALL vornu_add_clear(ClearRule* rule);
VORNU_API int32_t VORNU_CALL vornu_update_clear(const ClearRule* rule);
VORNU_API int32_t VORNU_CALL vornu_get_clear(int32_t id, ClearRule* out);
VORNU_API int32_t VORNU_CALL vornu_get_clear_list(ClearRule* out);
VORNU_API int32_t VORNU_CALL vornu_add_backup(BackupRule* rule);
VORNU_API int32_t VORNU_CALL vornu_update_backup(const BackupRule* rule);
VORNU_API int32_t VORNU_CALL vornu_get_backup(int32_t id, BackupRule* out);
VORNU_API int32_t VORNU_CALL vornu_get_backup_list(BackupRule* out);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The layout is an external format: pin every size and offset. */
#ifdef __cplusplus
#define VORNU_STATIC_ASSERT static_assert
#else
#define VORNU_STATIC_ASSERT _Static_assert
#endif
VORNU_STATIC_ASSERT(sizeof(VornuSchedule) == 8, "schedule is 8 bytes");
VORNU_STATIC_ASSERT(offsetof(VornuSchedule, interval) == 0, "interval");
VORNU_STATIC_ASSERT(offsetof(VornuSchedule, day) == 2, "day");
VORNU_STATIC_ASSERT(offsetof(VornuSchedule, wkday) == 4, "wkday");
VORNU_STATIC_ASSERT(offsetof(VornuSchedule, time) == 6, "time");

VORNU_STATIC_ASSERT(sizeof(ClearRule) == 440, "ClearRule is 440 bytes");
VORNU_STATIC_ASSERT(offsetof(ClearRule, id) == 0, "id");
VORNU_STATIC_ASSERT(offsetof(ClearRule, enable) == 4, "enable");
VORNU_STATIC_ASSERT(offsetof(ClearRule, keep_days) == 8, "keep_days");
VORNU_STATIC_ASSERT(offsetof(ClearRule, disk_free) == 12, "disk_free");
VORNU_STATIC_ASSERT(offsetof(ClearRule, schedule) == 16, "schedule");
VORNU_STATIC_ASSERT(offsetof(ClearRule, desc) == 24, "desc");
VORNU_STATIC_ASSERT(offsetof(ClearRule, path) == 56, "path");
VORNU_STATIC_ASSERT(offsetof(ClearRule, ext) == 312, "ext");
VORNU_STATIC_ASSERT(offsetof(ClearRule, size_filter) == 344, "size_filter");
VORNU_STATIC_ASSERT(offsetof(ClearRule, date_filter) == 376, "date_filter");
VORNU_STATIC_ASSERT(offsetof(ClearRule, time_filter) == 408, "time_filter");

VORNU_STATIC_ASSERT(sizeof(BackupRule) == 564, "BackupRule is 564 bytes");
VORNU_STATIC_ASSERT(offsetof(BackupRule, id) == 0, "id");
VORNU_STATIC_ASSERT(offsetof(BackupRule, enable) == 4, "enable");
VORNU_STATIC_ASSERT(offsetof(BackupRule, keep_days) == 8, "keep_days");
VORNU_STATIC_ASSERT(offsetof(BackupRule, schedule) == 12, "schedule");
VORNU_STATIC_ASSERT(offsetof(BackupRule, desc) == 20, "desc");
VORNU_STATIC_ASSERT(offsetof(BackupRule, source) == 52, "source");
VORNU_STATIC_ASSERT(offsetof(BackupRule, target) == 308, "target");
#undef VORNU_STATIC_ASSERT

#endif /* VORNU_H_ */
