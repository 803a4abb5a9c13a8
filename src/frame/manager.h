// CFileManage: the module's one manager. It owns the rules, the run lists,
// the worker thread and the message sink.
#ifndef VORNU_FRAME_MANAGER_H_
#define VORNU_FRAME_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kelpra.h"
#include "vornu.h"

namespace vornu {

// A stored rule with a zero byte behind it, so that a text field that lacks
// its terminator (a damaged rule file) is never read past the allocation.
template <typename Record>
struct StoredRule {
  Record record;
  char terminator = 0;
};

using StoredClearRule = StoredRule<ClearRule>;
using StoredBackupRule = StoredRule<BackupRule>;

struct ClearRunEntry;
struct DiskEntry;
struct BackupRunEntry;

// Holds the manager's recursive lock for one scope.
class ManagerLock {
 public:
  explicit ManagerLock(sys_handle lock) : lock_(lock) { sys_EnterCriticalSection(lock_); }
  ~ManagerLock() { sys_LeaveCriticalSection(lock_); }
  ManagerLock(const ManagerLock&) = delete;
  ManagerLock& operator=(const ManagerLock&) = delete;

 private:
  sys_handle lock_;
};

class CFileManage {
 public:
  CFileManage();
  virtual ~CFileManage();
  CFileManage(const CFileManage&) = delete;
  CFileManage& operator=(const CFileManage&) = delete;

  // Configuration value (never stored).
  int32_t SetConfig(const int32_t* value);
  int32_t GetConfig(int32_t* value);

  // Message sink.
  int32_t RegistMsg(MsgCallback callback, void* context);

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

  // Marks the rules as changed and the run lists as stale, in one step.
  void MarkRulesChanged() {
    rules_changed_.store(1);
    run_lists_stale_.store(1);
  }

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
  // clears it, reports `message` (null: nothing) and closes the worker's own
  // handle; returns whether it did. When a stop request came first, does
  // nothing: the stopper waits for this thread and closes the handle.
  bool FinishWorker(const char* message);
  // Clears the flag, reports the interruption and waits for the worker.
  // Returns false when no worker ran. Called on the worker's own thread (from
  // the message callback) it clears the flag and reports without waiting for
  // itself; the handle is closed by the next claim, stop or the destructor.
  bool StopWorker();
  // True on the thread of a worker of this manager.
  bool OnWorkerThread() const;

  // The message sink, read by ReportMsg on any thread.
  MsgCallback msg_callback() const { return msg_callback_.load(); }
  void* msg_context() const { return msg_context_.load(); }

  std::atomic<uint8_t> rules_changed_{0};
  std::atomic<uint8_t> run_lists_stale_{0};
  std::atomic<uint8_t> running_{0};
  sys_handle lock_;
  std::atomic<sys_handle> worker_{0};
  int32_t config_value_ = 0;

  std::vector<std::unique_ptr<ClearRunEntry>> clear_run_list_;
  std::vector<std::unique_ptr<StoredClearRule>> clear_rules_;
  std::vector<std::unique_ptr<DiskEntry>> disk_list_;
  std::vector<std::unique_ptr<StoredBackupRule>> backup_rules_;
  std::vector<std::unique_ptr<BackupRunEntry>> backup_run_list_;
  // Ids of the backup rules whose last backup failed; the worker's only.
  std::vector<int32_t> failed_backups_;

 private:
  void ReleaseRules();
  // Waits for and closes a worker handle still kept (not on the worker).
  void ReapWorker();

  // Orders the store of a new worker handle before any exchange of it by
  // FinishWorker, StopWorker or ReapWorker.
  std::mutex worker_mutex_;

  std::atomic<MsgCallback> msg_callback_{nullptr};
  std::atomic<void*> msg_context_{nullptr};
};

}  // namespace vornu

#endif  // VORNU_FRAME_MANAGER_H_
