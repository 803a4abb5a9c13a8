/*
 * vornu extension interface: additive exports beside the 21 of vornu.h.
 *
 * Every name here starts with vornux_ and uses the calling convention of
 * vornu.h. A host that knows only vornu.h sees no change: the text callback,
 * the records and the files stay exactly as they are.
 *
 * Records grow only at their end. Each begins with its size in bytes as the
 * module filled it; a reader checks the size before it reads a field that a
 * later version added, and ignores bytes beyond the fields it knows.
 */
#ifndef VORNU_EXT_H_
#define VORNU_EXT_H_

#include "vornu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this interface that vornux_version returns. */
#define VORNUX_INTERFACE_VERSION 1

/* What an event reports. */
enum {
  VORNUX_KIND_INFO = 0,         /* an announcement: a rule added, deleted, enabled */
  VORNUX_KIND_START = 1,        /* a job or a rule begins */
  VORNUX_KIND_PROGRESS = 2,     /* working on an item (done/total tell where) */
  VORNUX_KIND_ITEM_DONE = 3,    /* an item was deleted, archived or restored */
  VORNUX_KIND_ITEM_SKIPPED = 4, /* an item was left out on purpose */
  VORNUX_KIND_WARNING = 5,
  VORNUX_KIND_ERROR = 6, /* a refusal, or a failed item or job */
  VORNUX_KIND_END = 7    /* a job or a rule ended: the summary is filled */
};

/* What an event belongs to. */
enum {
  VORNUX_SCOPE_NONE = 0, /* a rule check or change, outside any job */
  VORNUX_SCOPE_JOB = 1,  /* a worker job: scheduler, manual run, backup, restore */
  VORNUX_SCOPE_RULE = 2, /* one rule's run within a job */
  VORNUX_SCOPE_ITEM = 3  /* one file or directory within a job */
};

/* How a job (or a rule's run) ended. */
enum {
  VORNUX_OUTCOME_DONE = 0,        /* everything it selected was done */
  VORNUX_OUTCOME_PROBLEMS = 1,    /* done, with skipped or failed items */
  VORNUX_OUTCOME_FAILED = 2,      /* it could not do its work */
  VORNUX_OUTCOME_INTERRUPTED = 3, /* a stop request ended it */
  VORNUX_OUTCOME_RUNNING = 4      /* not ended yet (an end of a rule within a job) */
};

/* The message id of the last event of every job, delivered on the worker's
 * thread once the job has really ended, with the job's summary and outcome.
 * It has no text for the message callback. */
#define VORNUX_MSG_JOB_END 900

/* What a job (END of scope JOB) or a rule's run (END of scope RULE) did. */
typedef struct VornuxSummary {
  uint64_t files_deleted;
  uint64_t dirs_deleted;
  uint64_t bytes_freed;
  uint64_t items_archived; /* backed up or restored */
  uint64_t bytes_archived;
  uint64_t items_skipped;
  uint64_t items_failed;
  uint64_t duration_ms;
  uint32_t outcome; /* VORNUX_OUTCOME_* */
  uint32_t reserved;
} VornuxSummary;

/* One event: one for every message the module reports, and a few more (item
 * done, job end) that have no text for the message callback. All texts are
 * zero terminated; path and text are GBK as the text callback gets them,
 * english is the table's English text with the same arguments. Valid only
 * during the callback. */
typedef struct VornuxEvent {
  uint32_t size;   /* sizeof(VornuxEvent) of the module that filled it */
  uint32_t msg_id; /* the entry of the message table */
  uint16_t kind;   /* VORNUX_KIND_* */
  uint16_t scope;  /* VORNUX_SCOPE_* */
  int32_t rule_id; /* 0: no rule */
  int32_t result;  /* VORNU_OK, or VORNU_FAIL for a refusal or failure */
  uint32_t job;    /* serial of the worker job, from 1; 0 outside a job */
  int64_t done;    /* item n of total; 0 when not counted */
  int64_t total;
  uint64_t bytes;        /* of this item (ITEM_DONE) */
  VornuxSummary summary; /* END events; zero otherwise */
  char path[256];        /* the item, rule directory or archive; may be empty */
  char text[1024];       /* the message text; empty for events without one */
  char english[1024];
} VornuxEvent;

/* Receives every event with the context given at registration. Called on the
 * thread that produced the event (a host thread for rule checks and changes,
 * the worker for runs), possibly on several at once. */
typedef void(VORNU_CALL* VornuxEventCallback)(const VornuxEvent* event, void* context);

/* VORNUX_INTERFACE_VERSION of the loaded module; works before vornu_init. */
VORNU_API int32_t VORNU_CALL vornux_version(void);

/* Registers the event callback (null: none). One slot, beside and
 * independent of the text callback of vornu_regist_msg; a remote event
 * subscription takes the same slot. Returns 0; -984 while a worker runs (the
 * callback in force when a worker starts stays until it ends); -996 when the
 * module is not initialised. */
VORNU_API int32_t VORNU_CALL vornux_regist_event(VornuxEventCallback callback, void* context);

/* The serial of the worker job that runs now, or of the last one (0 before
 * the first): right after a start call returned 0 it names the job that call
 * began, so that its events can be told from others. 0 when the module is
 * not initialised. */
VORNU_API int32_t VORNU_CALL vornux_current_job(void);

/* --- Rule extensions: settings beyond the records ------------------------- */
/* Kept per rule in the side file data/vornu.ext (the rule file stays as it
 * is); an entry goes with its rule. A host that never sets one never gets
 * the file. */

#define VORNUX_EXT_KEEP_EMPTY_DIRS 0x01u /* cleanup: empty directories are kept */
/* cleanup: while the disk is short of free space, only files that pass every
 * filter but the age (ext, size, date, time) are deleted for it; without it
 * any file is (the records' own behaviour). */
#define VORNUX_EXT_FREE_FILTERED 0x02u
/* backup: retention removes only the rule's own desc_YYYYMMDDhhmmss.bkp
 * archives; without it every name holding ".bkp" (the records' own). */
#define VORNUX_EXT_OWN_ARCHIVES 0x04u

typedef struct VornuxRuleExt {
  uint32_t size;      /* sizeof(VornuxRuleExt) of whoever filled it */
  uint32_t flags;     /* VORNUX_EXT_* */
  uint32_t keep_last; /* backup: retention never removes the N newest archives (0: off) */
  /* cleanup with disk_free P: freeing starts below P percent free and, once
   * started, goes on up to free_high percent (P < free_high <= 95; 0: P). */
  uint32_t free_high;
  /* The name of the rules-file entry the rule came from (vornu apply; zero
   * terminated, no control bytes), empty for a rule made otherwise. A
   * setting: an update with an extension replaces it. */
  char origin[64];
  /* Schedule state, filled by vornux_get_rule_ext and ignored by add and
   * update: when the rule's last run (scheduled or manual) ended, local
   * date YYYYMMDD (0: never ran) and time HHMMSS, and its outcome
   * (VORNUX_OUTCOME_*). */
  uint32_t last_date;
  uint32_t last_time;
  uint32_t last_outcome;
  uint32_t reserved;
} VornuxRuleExt;

/* Add and update with an extension, in one change of the rule file and the
 * side file: as vornu_add_clear / vornu_update_clear / vornu_add_backup /
 * vornu_update_backup, with ext (null: none) and excludes, the exclusion
 * globs separated by '\n' (null or empty: none). A matching file or
 * directory is never deleted or archived, nor is anything below a matching
 * directory; a glob without '/' or '\\' matches names, one with a separator
 * the path below the rule's directory (cleanup) or source (backup); '*'
 * matches any run of characters, '?' one. An update replaces the whole
 * extension. Refusals are reported as the record checks' are (-1000). */
VORNU_API int32_t VORNU_CALL vornux_add_clear_ext(ClearRule* rule, const VornuxRuleExt* ext,
                                                  const char* excludes);
VORNU_API int32_t VORNU_CALL vornux_update_clear_ext(const ClearRule* rule,
                                                     const VornuxRuleExt* ext,
                                                     const char* excludes);
VORNU_API int32_t VORNU_CALL vornux_add_backup_ext(BackupRule* rule, const VornuxRuleExt* ext,
                                                   const char* excludes);
VORNU_API int32_t VORNU_CALL vornux_update_backup_ext(const BackupRule* rule,
                                                      const VornuxRuleExt* ext,
                                                      const char* excludes);
/* The extension of rule id (all zero when it has none) and its globs, '\n'
 * between them, in excludes[0, size) when they fit with their zero (either
 * may be null). Returns the length of the globs' text (>= 0), -988 when no
 * rule has the id, -996 when the module is not initialised. */
VORNU_API int32_t VORNU_CALL vornux_get_rule_ext(int32_t id, VornuxRuleExt* ext, char* excludes,
                                                 uint32_t size);

/* --- Rule lists with a bound ------------------------------------------- */

/* As vornu_get_clear_list / vornu_get_backup_list, but never writes more
 * than capacity records: copies min(count, capacity) of them into out (null
 * or capacity <= 0: none) from one hold of the rule lock and returns the
 * count. A result above capacity means the list grew: call again with more
 * room. 0 when the module is not initialised. */
VORNU_API int32_t VORNU_CALL vornux_get_clear_list_n(ClearRule* out, int32_t capacity);
VORNU_API int32_t VORNU_CALL vornux_get_backup_list_n(BackupRule* out, int32_t capacity);

/* --- Plans: what a run would do, without doing it ------------------------ */

/* What a planned item is. */
enum {
  VORNUX_PLAN_DELETE_FILE = 0, /* a cleanup deletes a file (or a link itself) */
  VORNUX_PLAN_DELETE_DIR = 1,  /* a cleanup removes an empty directory */
  VORNUX_PLAN_PRUNE = 2,       /* retention deletes an old archive of a backup rule */
  VORNUX_PLAN_ARCHIVE = 3      /* a backup writes the item into its archive */
};

/* Why an item is in the plan: every condition that selected it. */
#define VORNUX_REASON_NAME 0x01u       /* its name holds one of the rule's ext fragments */
#define VORNUX_REASON_AGE 0x02u        /* written before the rule's keep_days */
#define VORNUX_REASON_SIZE 0x04u       /* its size lies in the size filter */
#define VORNUX_REASON_DATE 0x08u       /* its date lies in the date filter */
#define VORNUX_REASON_TIME 0x10u       /* its time of day lies in the time filter */
#define VORNUX_REASON_FREE_SPACE 0x20u /* the disk is short of the rule's free share */
#define VORNUX_REASON_EMPTY_DIR 0x40u  /* a directory with nothing below it */
#define VORNUX_REASON_RETENTION 0x80u  /* an archive of the rule older than its keep_days */
#define VORNUX_REASON_SOURCE 0x100u    /* below the backup rule's source */

/* One item of a plan, in the order the run would take it. */
typedef struct VornuxPlanItem {
  uint32_t size;    /* sizeof(VornuxPlanItem) of the module that filled it */
  uint32_t action;  /* VORNUX_PLAN_* */
  uint32_t reasons; /* VORNUX_REASON_* bits */
  int32_t rule_id;  /* the planned rule; 0 for a rule not stored */
  int64_t index;    /* from 1, in run order over the whole plan */
  uint64_t bytes;   /* the item's size (a directory: 0) */
  uint32_t date;    /* last write, YYYYMMDD local time */
  uint32_t time;    /* last write, HHMM */
  /* VORNUX_REASON_FREE_SPACE only: the disk's free bytes before and after
   * this item, and the free bytes the rule asks for. */
  uint64_t free_before;
  uint64_t free_after;
  uint64_t free_wanted;
} VornuxPlanItem;

/* What the whole plan would do. */
typedef struct VornuxPlanTotals {
  uint32_t size; /* sizeof(VornuxPlanTotals) of the module that filled it */
  uint32_t reserved;
  uint64_t files;       /* files (and links) deleted */
  uint64_t dirs;        /* directories removed */
  uint64_t pruned;      /* archives removed by retention */
  uint64_t archived;    /* items written into the archive */
  uint64_t bytes_freed; /* by files and pruned archives */
  uint64_t bytes_archived;
  uint64_t disk_total; /* the rule disk's figures when the plan began (0: no free-space share) */
  uint64_t disk_free;
} VornuxPlanTotals;

/* Receives each planned item and its full path (GBK, zero terminated, of
 * any length), on the caller's thread, before vornux_plan returns. Both are
 * valid only during the call. */
typedef void(VORNU_CALL* VornuxPlanCallback)(const VornuxPlanItem* item, const char* path,
                                             void* context);

/* Plans a manual run of stored rule id: the same scan, order and filters as
 * vornu_man_run, on the disk's figures of now, with every deletion or write
 * replaced by a call of callback (may be null: totals only). Deletes, writes
 * and changes nothing, rule file included; takes no worker slot, so it may
 * run beside any worker; it cannot be stopped. totals (may be null) is
 * filled when 0 is returned. Returns 0; -988 no such rule; -996 not
 * initialised; -1000 when the rule's directory is reached through a link
 * another user controls (reported as a run reports it). */
VORNU_API int32_t VORNU_CALL vornux_plan(int32_t id, VornuxPlanCallback callback, void* context,
                                         VornuxPlanTotals* totals);

/* The same for a rule that is not stored, with its extension (ext and
 * excludes as vornux_add_clear_ext takes them; null: none): it must pass the
 * checks of vornux_add_clear_ext / vornux_add_backup_ext (refusals reported
 * the same way; -1000); its id is ignored. A backup rule's missing target is
 * not made. */
VORNU_API int32_t VORNU_CALL vornux_plan_clear(const ClearRule* rule, const VornuxRuleExt* ext,
                                               const char* excludes, VornuxPlanCallback callback,
                                               void* context, VornuxPlanTotals* totals);
VORNU_API int32_t VORNU_CALL vornux_plan_backup(const BackupRule* rule, const VornuxRuleExt* ext,
                                                const char* excludes, VornuxPlanCallback callback,
                                                void* context, VornuxPlanTotals* totals);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* Events travel to remote peers and between builds: pin the layout. */
#ifdef __cplusplus
#define VORNUX_STATIC_ASSERT static_assert
#else
#define VORNUX_STATIC_ASSERT _Static_assert
#endif
VORNUX_STATIC_ASSERT(sizeof(VornuxSummary) == 72, "VornuxSummary is 72 bytes");
VORNUX_STATIC_ASSERT(offsetof(VornuxSummary, bytes_freed) == 16, "bytes_freed");
VORNUX_STATIC_ASSERT(offsetof(VornuxSummary, items_skipped) == 40, "items_skipped");
VORNUX_STATIC_ASSERT(offsetof(VornuxSummary, duration_ms) == 56, "duration_ms");
VORNUX_STATIC_ASSERT(offsetof(VornuxSummary, outcome) == 64, "outcome");
VORNUX_STATIC_ASSERT(offsetof(VornuxEvent, msg_id) == 4, "msg_id");
VORNUX_STATIC_ASSERT(offsetof(VornuxEvent, kind) == 8, "kind");
VORNUX_STATIC_ASSERT(offsetof(VornuxEvent, scope) == 10, "scope");
VORNUX_STATIC_ASSERT(offsetof(VornuxEvent, rule_id) == 12, "rule_id");
VORNUX_STATIC_ASSERT(offsetof(VornuxEvent, result) == 16, "result");
VORNUX_STATIC_ASSERT(offsetof(VornuxEvent, job) == 20, "job");
VORNUX_STATIC_ASSERT(offsetof(VornuxEvent, done) == 24, "done");
VORNUX_STATIC_ASSERT(offsetof(VornuxEvent, total) == 32, "total");
VORNUX_STATIC_ASSERT(offsetof(VornuxEvent, bytes) == 40, "bytes");
VORNUX_STATIC_ASSERT(offsetof(VornuxEvent, summary) == 48, "summary");
VORNUX_STATIC_ASSERT(offsetof(VornuxEvent, path) == 120, "path");
VORNUX_STATIC_ASSERT(offsetof(VornuxEvent, text) == 376, "text");
VORNUX_STATIC_ASSERT(offsetof(VornuxEvent, english) == 1400, "english");
VORNUX_STATIC_ASSERT(sizeof(VornuxEvent) == 2424, "VornuxEvent is 2,424 bytes");
VORNUX_STATIC_ASSERT(sizeof(VornuxPlanItem) == 64, "VornuxPlanItem is 64 bytes");
VORNUX_STATIC_ASSERT(offsetof(VornuxPlanItem, index) == 16, "index");
VORNUX_STATIC_ASSERT(offsetof(VornuxPlanItem, free_before) == 40, "free_before");
VORNUX_STATIC_ASSERT(offsetof(VornuxRuleExt, origin) == 16, "origin");
VORNUX_STATIC_ASSERT(offsetof(VornuxRuleExt, last_date) == 80, "last_date");
VORNUX_STATIC_ASSERT(sizeof(VornuxRuleExt) == 96, "VornuxRuleExt is 96 bytes");
VORNUX_STATIC_ASSERT(sizeof(VornuxPlanTotals) == 72, "VornuxPlanTotals is 72 bytes");
VORNUX_STATIC_ASSERT(offsetof(VornuxPlanTotals, disk_free) == 64, "disk_free");
#undef VORNUX_STATIC_ASSERT

#endif /* VORNU_EXT_H_ */
