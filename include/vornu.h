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
 *
 * Contracts shared by every export
 *
 * - Life cycle. vornu_init and vornu_deinit must not overlap any other call
 *   of the module, from any thread, nor run inside the message callback.
 *   Between them every other export may be called from any host thread,
 *   several at once. After vornu_deinit the module is as before vornu_init:
 *   a later vornu_init starts over with the rules of the rule file.
 * - Not initialised. Before vornu_init and after vornu_deinit every export
 *   returns VORNU_NOT_INIT and does nothing, except vornu_init,
 *   vornu_deinit (VORNU_BUSY), vornu_is_run, vornu_get_clear_list and
 *   vornu_get_backup_list (0).
 * - Failures. VORNU_FAIL also stands for an internal failure (no memory, a
 *   thread that cannot start); no export ever lets an exception out. A
 *   refused rule says why in a message and a trace line before the call
 *   returns.
 * - The worker. At most one worker runs: the scheduler, a manual run, or a
 *   backup or restore job. Each start returns VORNU_BUSY while one runs. A
 *   start returns once the worker is launched; what the worker then does is
 *   reported only through messages, never through a result.
 * - Messages and their thread. The callback is called on the thread that
 *   produced the message: the calling host thread for rule checks and rule
 *   changes, for the start messages of vornu_auto_run and vornu_man_run, and
 *   for "手动中断执行." of vornu_stop_run or vornu_deinit; the worker thread
 *   for everything a run or a job does; the remote-call library's thread for
 *   calls of remote peers. Several threads may call it at once. It is not
 *   called for a message that is empty or longer than 1,023 bytes.
 * - Inside the callback. A callback may call every rule operation
 *   (vornu_add_*, vornu_update_*, vornu_get_*, vornu_del_rule,
 *   vornu_enable_rule), vornu_is_run, vornu_get_cfg, vornu_set_cfg and
 *   vornu_stop_run. On the worker's own thread vornu_stop_run does not wait
 *   for the worker (itself): the run ends at its next item after the
 *   callback returns. Every start returns VORNU_BUSY there, and so does
 *   vornu_regist_msg while a worker runs. The callbacks of vornu_del_rule and
 *   vornu_enable_rule run with the module's rule lock held: the callback may
 *   call the module on its own thread, but must not wait for another thread
 *   that calls it. vornu_init and vornu_deinit are never called from it.
 * - Text. Every text is GBK (code page 936), zero terminated: record fields,
 *   paths (at most 255 bytes), messages.
 * - The rule file. A rule change (add, update, delete, enable) returns 0
 *   only once data/vornu.dat below the current directory holds it; the file
 *   is replaced whole or not at all. When that write fails the call returns
 *   VORNU_FAIL with a message, the change stays in effect in memory (an
 *   added rule keeps its id), and the next change, the running scheduler
 *   (every 20 s) or vornu_deinit writes it again.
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
 * host's threads and the worker thread, possibly at once (see "Messages and
 * their thread" and "Inside the callback" above). */
typedef void(VORNU_CALL* MsgCallback)(const char* text, void* context);

/* Binds the host libraries (each may be missing), registers the remote
 * procedures when the remote-call library is there, reads the rule file (a
 * missing or damaged one is traced, not reported) and marks the module
 * initialised. 0, also when it already was; VORNU_FAIL when the manager
 * cannot be made. */
VORNU_API int32_t VORNU_CALL vornu_init(void);
/* Stops the worker (reporting "手动中断执行." when one ran, and waiting for it
 * without a time limit), writes the rule file when rules changed, unbinds
 * the host libraries and forgets the rules. No callback is called after it
 * returns. 0; VORNU_BUSY when the module is not initialised. */
VORNU_API int32_t VORNU_CALL vornu_deinit(void);
/* The configuration value is never stored: 0 for any value; VORNU_FAIL (and
 * a trace line) for a null pointer. */
VORNU_API int32_t VORNU_CALL vornu_set_cfg(const int32_t* value);
/* Stores the configuration value, always 0, in *value and returns 0;
 * VORNU_FAIL (and a trace line) for a null pointer. */
VORNU_API int32_t VORNU_CALL vornu_get_cfg(int32_t* value);
/* Registers the message callback and its context (null callback: no more
 * deliveries). One slot, shared with the remote subscription: each replaces
 * the other. 0; VORNU_BUSY while a worker runs, nothing changed. */
VORNU_API int32_t VORNU_CALL vornu_regist_msg(MsgCallback callback, void* context);
/* Starts the scheduler: "文件监控服务已启动." on this thread, then every
 * 50 ms it runs the enabled rules that are due, rebuilding its lists after
 * each rule change; it ends by itself ("无可执行规则，自动退出.") when no
 * enabled rule is left. 0 started; VORNU_BUSY while a worker runs or when
 * there is no rule at all; VORNU_FAIL when its thread cannot start. */
VORNU_API int32_t VORNU_CALL vornu_auto_run(void);
/* Stops whatever worker runs: "手动中断执行." on this thread, then waits for
 * the worker to end (at its next item) without a time limit, except on the
 * worker's own thread. 0, also when nothing ran (then without a message). */
VORNU_API int32_t VORNU_CALL vornu_stop_run(void);
/* 1 while a worker runs, else 0. */
VORNU_API int32_t VORNU_CALL vornu_is_run(void);
/* Runs the rule with this id once, enabled or not, on a worker of its own
 * ("手动执行 ID:%d" on this thread, "手动执行完成." at its end); cleanup
 * rules are searched first. 0 started; VORNU_BUSY while a worker runs;
 * VORNU_NO_RULE when no rule has the id or it cannot run (a filter text that
 * does not parse, a backup source that is gone); VORNU_FAIL when its thread
 * cannot start. */
VORNU_API int32_t VORNU_CALL vornu_man_run(int32_t id);
/* Packs source (a file or a directory) into the archive file, as a job on
 * the worker ("备份完成." at its end; every item that fails has its own
 * message, an archive that cannot be written one too). 0 started;
 * VORNU_BUSY while a worker runs; VORNU_FAIL for a null or empty path, a
 * source that does not exist, a source or archive folder reached through a
 * link that is not trusted, or a thread that cannot start. */
VORNU_API int32_t VORNU_CALL vornu_backup(const char* source, const char* archive);
/* Unpacks the archive below target_dir (made when missing), as a job on the
 * worker ("还原完成." at its end); entries that would land outside it are
 * skipped with a message. 0 started; VORNU_BUSY while a worker runs;
 * VORNU_FAIL for a null or empty path, an archive that does not exist, a
 * target that cannot be made, a path through a link that is not trusted, or
 * a thread that cannot start. */
VORNU_API int32_t VORNU_CALL vornu_restore(const char* archive, const char* target_dir);
/* Deletes the rule with this id, cleanup rules searched first
 * ("删除清理规则:%d(%s)" or "删除备份规则:%d(%s)"). 0; VORNU_NO_RULE;
 * VORNU_FAIL when the rule file could not be written. Allowed while a worker
 * runs: a running scheduler drops the rule at its next pass. */
VORNU_API int32_t VORNU_CALL vornu_del_rule(int32_t id);
/* Stores enable (0 disables, any other value enables) in the rule with this
 * id, cleanup rules searched first; a message only when the value changes.
 * 0; VORNU_NO_RULE; VORNU_FAIL when the rule file could not be written. */
VORNU_API int32_t VORNU_CALL vornu_enable_rule(int32_t id, int32_t enable);
/* Checks the rule and stores a copy under a new id (one above the largest in
 * use, written back to rule->id; the id given is ignored). 0; VORNU_FAIL for
 * a null or refused rule (the reason reported), when the ids are used up, or
 * when the rule file could not be written (the rule is kept, see above). */
VORNU_API int32_t VORNU_CALL vornu_add_clear(ClearRule* rule);
/* Checks the rule and replaces the stored one of rule->id with it. 0;
 * VORNU_FAIL for a null or refused rule (the reason reported) or when the
 * rule file could not be written; VORNU_NO_RULE when no cleanup rule has the
 * id. */
VORNU_API int32_t VORNU_CALL vornu_update_clear(const ClearRule* rule);
/* Copies the cleanup rule with this id into *out (out may be null: a test of
 * existence). 0; VORNU_NO_RULE. */
VORNU_API int32_t VORNU_CALL vornu_get_clear(int32_t id, ClearRule* out);
/* The number of cleanup rules; with out non-null, also copies every one into
 * out[0 .. count-1], in stored order, in one hold of the rule lock. out must
 * have room for the count at the time of this call: the count may have grown
 * since an earlier call (another host thread, a remote peer or a callback
 * added a rule), so a host that sizes the buffer from an earlier count must
 * keep others from adding rules in between, or leave room for them. The
 * remote list procedure replies count and records from one snapshot. 0 when
 * the module is not initialised. */
VORNU_API int32_t VORNU_CALL vornu_get_clear_list(ClearRule* out);
/* As vornu_add_clear, for backup rules. */
VORNU_API int32_t VORNU_CALL vornu_add_backup(BackupRule* rule);
/* As vornu_update_clear, for backup rules. */
VORNU_API int32_t VORNU_CALL vornu_update_backup(const BackupRule* rule);
/* As vornu_get_clear, for backup rules. */
VORNU_API int32_t VORNU_CALL vornu_get_backup(int32_t id, BackupRule* out);
/* As vornu_get_clear_list, for backup rules. */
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
