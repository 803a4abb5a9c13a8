// CFileManage: the module's one manager. It owns the rules (rule_store.h),
// the run lists, the worker slot and the message sink. Its life cycle (made
// on first use, destroyed by deinit) belongs to the module's top.
#ifndef VORNU_CORE_MANAGER_H_
#define VORNU_CORE_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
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

  // Rule operations.
  int32_t AddRule(ClearRule* rule);
  int32_t UpdateRule(const ClearRule* rule);
  int32_t GetRule(int32_t id, ClearRule* out);
  int32_t ListRules(ClearRule* out);
  int32_t AddBackup(BackupRule* rule);
  int32_t UpdateBackup(const BackupRule* rule);
  int32_t GetBackup(int32_t id, BackupRule* out);
  int32_t ListBackups(BackupRule* out);
  int32_t DeleteRule(int32_t id);
  int32_t EnableRule(int32_t id, int32_t enable);
  int32_t NextRuleId();

  // Rule file.
  void ReadConfig();
  // Writes the rule file atomically; false when it could not be written
  // whole, in which case the old file is intact.
  bool SaveConfig();
  // Writes the rule file when rules changed; the flag stays set when the
  // write fails, so that the next save tries again.
  void SaveConfigIfChanged();

  // Workers. Each start refuses with -984 while any worker runs.
  int32_t StartScheduler();
  int32_t StopRun();
  int32_t StartManualRun(int32_t id);
  int32_t StartBackupJob(const char* source, const char* archive);
  int32_t StartRestoreJob(const char* archive, const char* target_dir);

  bool Running() const { return running_.load() != 0; }

  // The one worker slot. A start claims it (false while any worker runs),
  // then launches its thread; the thread ends with FinishWorker. A stop
  // request clears the flag and waits for the thread (StopWorker). Exactly
  // one of FinishWorker and StopWorker wins the flag; the winner reports and
  // the handle is closed once.
  //
  // ClaimWorker also refuses on a worker's own thread (a start from the
  // message callback), and waits for a worker that has cleared the flag but
  // not yet ended (one stopped from its own thread), so that two workers
  // never touch the run lists at once.
  bool ClaimWorker();
  // Gives back a claimed slot that was not launched (nothing to run).
  void ReleaseWorker() { running_.store(0); }
  // Starts routine(argument) for a claimed slot. On failure the slot is
  // released and false returned.
  bool LaunchWorker(sys_thread_routine routine, void* argument);
  // Called by the worker as its last step: when the flag was still set,
  // clears it, calls `report` (its end message) and closes the worker's own
  // handle; returns whether it did. When a stop request came first, does
  // neither: the stopper waits for this thread and closes the handle. Either
  // way the job's last event (msg::kJobEnd) goes out before the handle does.
  bool FinishWorker(const std::function<void()>& report);
  // Clears the flag, reports the interruption and waits for the worker.
  // Returns false when no worker ran. Called on the worker's own thread (from
  // the message callback) it clears the flag and reports without waiting for
  // itself; the handle is closed by the next claim, stop or the destructor.
  bool StopWorker();
  // True on the thread of a worker of this manager.
  bool OnWorkerThread() const;

  RuleStore& rules() { return rules_; }
  // Read and changed by the worker that holds the slot (and by a start
  // before it launches one).
  RunLists& run_lists() { return run_lists_; }
  // Ids of the backup rules whose last backup failed; the worker's only.
  std::vector<int32_t> failed_backups_;

 private:
  // Waits for and closes a worker handle still kept (not on the worker).
  void ReapWorker();

  // Orders the store of a new worker handle before any exchange of it by
  // FinishWorker, StopWorker or ReapWorker.
  std::mutex worker_mutex_;
  std::atomic<uint8_t> running_{0};
  std::atomic<sys_handle> worker_{0};

  int32_t config_value_ = 0;
  RuleStore rules_;
  RunLists run_lists_;
};

}  // namespace vornu

#endif  // VORNU_CORE_MANAGER_H_
