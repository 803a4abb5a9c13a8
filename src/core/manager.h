// CFileManage: the module's one manager. It owns the rules (rule_store.h),
// the run lists, the worker slot and the message sink. Its life cycle (made
// on first use, destroyed by deinit) belongs to the module's top.
#ifndef VORNU_CORE_MANAGER_H_
#define VORNU_CORE_MANAGER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelpra.h"
#include "report_msg.h"
#include "rule_store.h"
#include "run_entries.h"
#include "vornu.h"
#include "vornu_ext.h"

namespace vornu {

class CFileManage : public MessageSink {
 public:
  // Throws std::bad_alloc when the rule store's lock cannot be made.
  CFileManage();
  // Stops the worker and saves unsaved rule changes.
  virtual ~CFileManage();
  CFileManage(const CFileManage&) = delete;
  CFileManage& operator=(const CFileManage&) = delete;

  // Configuration value (never stored).
  int32_t SetConfig(const int32_t* value);
  int32_t GetConfig(int32_t* value);

  // Message sink and event sink; both refuse with -984 while a worker runs.
  int32_t RegistMsg(MsgCallback callback, void* context);
  int32_t RegistEvent(VornuxEventCallback callback, void* context);

  // Rule validation: 1 accepted, 0 refused with its reason reported.
  int ChkRuleParam(const ClearRule* rule);
  int ChkBkupParam(const BackupRule* rule);
  // An extension for a cleanup (backup false) or backup rule: 1 accepted, 0
  // refused with its reason reported. disk_free: the cleanup record's.
  int ChkRuleExt(const RuleExtension& ext, bool backup, uint32_t disk_free);

  // Rule operations.
  int32_t AddRule(ClearRule* rule);
  int32_t UpdateRule(const ClearRule* rule);
  int32_t GetRule(int32_t id, ClearRule* out);
  // The count; copies at most capacity records into out (null: none).
  int32_t ListRules(ClearRule* out, size_t capacity = SIZE_MAX);
  int32_t AddBackup(BackupRule* rule);
  int32_t UpdateBackup(const BackupRule* rule);
  int32_t GetBackup(int32_t id, BackupRule* out);
  int32_t ListBackups(BackupRule* out, size_t capacity = SIZE_MAX);
  // GetRule and GetBackup without waiting: nullopt when another thread holds
  // the rule lock.
  std::optional<int32_t> TryGetRule(int32_t id, ClearRule* out);
  std::optional<int32_t> TryGetBackup(int32_t id, BackupRule* out);
  int32_t DeleteRule(int32_t id);
  int32_t EnableRule(int32_t id, int32_t enable);
  // With an extension (rule_ext.h), in the same change as the record.
  int32_t AddRuleExt(ClearRule* rule, const RuleExtension& ext);
  int32_t UpdateRuleExt(const ClearRule* rule, const RuleExtension& ext);
  int32_t AddBackupExt(BackupRule* rule, const RuleExtension& ext);
  int32_t UpdateBackupExt(const BackupRule* rule, const RuleExtension& ext);
  // The extension of rule id; -988 when no rule has it.
  int32_t GetRuleExt(int32_t id, RuleExtension* out);
  // The scheduler ran rule id at local time `at`: kept as its schedule state
  // in the side file with the next save, so that after a restart an interval
  // rule is due by its last real run.
  void NoteScheduledRun(int32_t id, uint16_t interval, const SysTime& at);
  // A run of rule id (scheduled or manual) ended at local time `at` with
  // outcome (VORNUX_OUTCOME_*): kept in the side file with the next save.
  void NoteRunEnd(int32_t id, uint32_t outcome, const SysTime& at);
  int32_t NextRuleId();

  // Rule file.
  void ReadConfig();
  // Returns once the rule file holds change number `change` (of
  // RuleStore::MarkChanged) or a later one: true, or false when the write
  // that held it failed (reported; the rules stay changed in memory and the
  // next commit, the scheduler's periodic save or deinit tries again). Group
  // commit: changes made while a write is under way share the next write.
  // Any thread, the rule lock held or not; never while holding commit_mutex_.
  bool CommitRules(uint64_t change);
  // Commits the latest change when one is not on disk yet.
  void SaveConfigIfChanged();

  // Workers. Each start refuses with -984 while any worker runs.
  int32_t StartScheduler();
  int32_t StopRun();
  int32_t StartManualRun(int32_t id);
  int32_t StartBackupJob(const char* source, const char* archive);
  int32_t StartRestoreJob(const char* archive, const char* target_dir);

  // On a worker's thread: whether that worker's own run still holds the
  // slot (a stopped run never revives through a later start). On any other
  // thread: whether some run holds it.
  bool Running() const;

  // The one worker slot. A start claims it (false while any run holds it),
  // then launches its thread; the thread ends with FinishWorker. Each claim
  // carries a generation of its own, so a worker's finish only ever ends its
  // own run. A stop request ends the run and waits until its thread is
  // reaped (StopWorker). Exactly one of FinishWorker and StopWorker ends a
  // run; that one reports.
  //
  // ClaimWorker refuses on a worker's own thread (a start from the message
  // callback), and before it claims waits until the previous worker has
  // been reaped (one that was stopped, or is reporting its end), so that two
  // workers never touch the run lists at once.
  bool ClaimWorker();
  // Gives back a claimed slot that was not launched (nothing to run).
  void ReleaseWorker();
  // Starts routine(argument) for a claimed slot. On failure the slot is
  // released and false returned.
  bool LaunchWorker(sys_thread_routine routine, void* argument);
  // Called by the worker as its last step: when its run was not stopped,
  // ends it, calls `report` (its end message), frees the slot and closes the
  // worker's own handle; returns whether it did. After a stop request does
  // neither: the stopper (or the next claim) reaps this thread. Either way
  // the job's last event (msg::kJobEnd) goes out before the slot is freed.
  bool FinishWorker(const std::function<void()>& report);
  // Ends the run, reports the interruption and waits until its worker has
  // been reaped; a start that is between its claim and its launch is let
  // launch first. Returns false when no run held the slot. Called on the
  // worker's own thread (from the message callback) it ends the run and
  // reports without waiting for itself; the next claim, stop or the
  // destructor reaps the thread.
  bool StopWorker();
  // True on the thread of a worker of this manager.
  bool OnWorkerThread() const;

  RuleStore& rules() { return rules_; }
  // Read and changed by the worker that holds the slot (and by a start
  // before it launches one).
  RunLists& run_lists() { return run_lists_; }
  // Set by the worker when an archive left out an item that it could not
  // even name; read by the end message of the rule or job. The worker's only.
  bool items_unnamed_ = false;
  // Whether the last backup of rule id failed (its retention then waits).
  // Set by the worker, read by it and by plans on any thread.
  bool BackupFailed(int32_t id) const;
  void NoteBackupResult(int32_t id, bool failed);

  // Plans (plan.cc): what a manual run of a rule would do, with the run's
  // code on the calling thread, reported to callback instead of done. See
  // vornux_plan in vornu_ext.h for the results.
  int32_t PlanRule(int32_t id, VornuxPlanCallback callback, void* context,
                   VornuxPlanTotals* totals);
  int32_t PlanClearRule(const ClearRule* rule, const RuleExtension& ext,
                        VornuxPlanCallback callback, void* context, VornuxPlanTotals* totals);
  int32_t PlanBackupRule(const BackupRule* rule, const RuleExtension& ext,
                         VornuxPlanCallback callback, void* context, VornuxPlanTotals* totals);

  // While one lives on a thread, Running() is true there: a plan walks with
  // a run's code but holds no worker slot and cannot be stopped.
  class PlanningScope {
   public:
    explicit PlanningScope(const CFileManage& manager);
    ~PlanningScope();
    PlanningScope(const PlanningScope&) = delete;
    PlanningScope& operator=(const PlanningScope&) = delete;

   private:
    const CFileManage* was_;
  };
  // True on a thread inside a PlanningScope of this manager.
  bool Planning() const;

 private:
  mutable std::mutex failed_mutex_;
  std::vector<int32_t> failed_backups_;

  // With slot_mutex_ held: waits until the slot no longer belongs to
  // `generation` (0: to any stopped run), reaping its thread where nobody
  // else does. Never on a worker's own thread.
  void ReapSlot(std::unique_lock<std::mutex>& hold, uint32_t generation);

  // The generation of the run that holds the slot; 0 when none runs. Changed
  // by claims under slot_mutex_, ended by a compare-exchange.
  std::atomic<uint32_t> running_{0};
  std::mutex slot_mutex_;
  std::condition_variable slot_changed_;
  // Guarded by slot_mutex_: the generation whose thread is not yet reaped
  // (0: the slot is free), whether it was launched, its thread handle, and
  // the last generation given out.
  uint32_t slot_generation_ = 0;
  bool slot_launched_ = false;
  bool stop_reporting_ = false;  // a stop is reporting its interruption
  sys_handle worker_ = 0;
  uint32_t last_generation_ = 0;

  // What a write of the rule file came to; reported by the commit once no
  // lock of it is held.
  struct WriteOutcome {
    bool written = false;        // the new file is in place, whole
    bool name_too_long = false;  // the file's name passes 255 bytes
    std::string name;            // the rule file
    std::string kept_aside;      // a damaged file kept under this name first
  };
  // Writes a snapshot of the rules atomically, after keeping a damaged file
  // aside; when it fails the old file is intact. The commit's writer only.
  WriteOutcome WriteRuleFile(const std::vector<ClearRule>& clear,
                             const std::vector<BackupRule>& backup, const ExtensionMap& extensions);
  // Writes the side file of a commit before its rule file, so that a crash
  // between the two never leaves a stored rule without its extension: the
  // entries of rules deleted since the last commit are written once more
  // (the old rule file may still hold them). No file while no rule has ever
  // had an extension. False when it could not be written; the old side file
  // is then intact.
  bool WriteSideFile(const std::vector<ClearRule>& clear, const std::vector<BackupRule>& backup,
                     const ExtensionMap& extensions);
  // Reads the side file after the rule file: entries of rules it holds.
  void ReadSideFile();

  // Group commit of the rule file: whether a write is under way, and how
  // many writes failed with the number of the latest change the last one
  // held. Guarded by commit_mutex_.
  std::mutex commit_mutex_;
  std::condition_variable commit_ended_;
  bool committing_ = false;
  uint64_t failed_writes_ = 0;
  uint64_t failed_change_ = 0;
  // The name a damaged rule file is kept under before the first write over
  // it (empty when the file read whole), and its bytes. Set by ReadConfig
  // before any commit, then the commit's writer's only.
  std::string damaged_name_;
  std::string damaged_bytes_;
  // The extensions of the rules of the last rule file written or read. The
  // commit's writer only.
  ExtensionMap committed_extensions_;

  int32_t config_value_ = 0;
  RuleStore rules_;
  RunLists run_lists_;
};

}  // namespace vornu

#endif  // VORNU_CORE_MANAGER_H_
