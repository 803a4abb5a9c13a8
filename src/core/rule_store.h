// The stored rules: the two lists, the lock that guards them and the two
// flags that say what a change left to do. One owner, inside the manager.
#ifndef VORNU_CORE_RULE_STORE_H_
#define VORNU_CORE_RULE_STORE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelpra.h"
#include "rule_ext.h"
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

// Holds a recursive lock for one scope.
class ManagerLock {
 public:
  explicit ManagerLock(sys_handle lock) : lock_(lock) { sys_EnterCriticalSection(lock_); }
  ~ManagerLock() { sys_LeaveCriticalSection(lock_); }
  ManagerLock(const ManagerLock&) = delete;
  ManagerLock& operator=(const ManagerLock&) = delete;

 private:
  sys_handle lock_;
};

// Holds the lock for one scope when it could be taken without waiting.
class TryManagerLock {
 public:
  explicit TryManagerLock(sys_handle lock)
      : lock_(lock), held_(sys_TryEnterCriticalSection(lock) != 0) {}
  ~TryManagerLock() {
    if (held_) sys_LeaveCriticalSection(lock_);
  }
  TryManagerLock(const TryManagerLock&) = delete;
  TryManagerLock& operator=(const TryManagerLock&) = delete;
  bool held() const { return held_; }

 private:
  sys_handle lock_;
  bool held_;
};

class RuleStore {
 public:
  // Throws std::bad_alloc when the lock cannot be made.
  RuleStore();
  ~RuleStore();
  RuleStore(const RuleStore&) = delete;
  RuleStore& operator=(const RuleStore&) = delete;

  // The recursive lock. Hold it for every read or change of the lists; the
  // worker's run lists are built and freed under it too.
  sys_handle lock() const { return lock_; }

  // The lists in stored order; only with the lock held.
  std::vector<std::unique_ptr<StoredClearRule>>& clear_rules() { return clear_rules_; }
  std::vector<std::unique_ptr<StoredBackupRule>>& backup_rules() { return backup_rules_; }

  // Copies of every stored rule, the count and the records in one hold of
  // the lock. May throw std::bad_alloc, leaving `out` as it was or empty.
  void Snapshot(std::vector<ClearRule>& out);
  void Snapshot(std::vector<BackupRule>& out);
  void Snapshot(ExtensionMap& out);
  // The same without waiting: false, `out` emptied, when another thread
  // holds the lock or the list has more than `most` rules.
  bool TrySnapshot(std::vector<ClearRule>& out, size_t most);
  bool TrySnapshot(std::vector<BackupRule>& out, size_t most);

  // The rules' extensions by id; only with the lock held. A rule without
  // one has no entry.
  ExtensionMap& extensions() { return extensions_; }
  // A copy of the extension of rule id (empty when it has none).
  RuleExtension ExtensionOf(int32_t id);

  // A change: the rules must be saved and the run lists are stale, in one
  // step. Call with the lock held; returns the change's number, which the
  // rule file holds once a write of that number or a later one has ended
  // well (CFileManage::CommitRules).
  uint64_t MarkChanged() {
    stale_.store(1);
    return change_.fetch_add(1) + 1;
  }
  // The rules differ from the rule file (a damaged read), lists unaffected.
  uint64_t MarkUnsaved() { return change_.fetch_add(1) + 1; }
  // The number of the latest change, and of the latest one on disk.
  uint64_t LatestChange() const { return change_.load(); }
  uint64_t SavedChange() const { return saved_.load(); }
  void MarkSaved(uint64_t change) {
    uint64_t saved = saved_.load();
    while (saved < change && !saved_.compare_exchange_weak(saved, change)) {
    }
  }
  bool Unsaved() const { return saved_.load() < change_.load(); }

  bool RunListsStale() const { return stale_.load() != 0; }
  void ClearRunListsStale() { stale_.store(0); }

 private:
  sys_handle lock_;
  std::atomic<uint64_t> change_{0};
  std::atomic<uint64_t> saved_{0};
  std::atomic<uint8_t> stale_{0};
  std::vector<std::unique_ptr<StoredClearRule>> clear_rules_;
  std::vector<std::unique_ptr<StoredBackupRule>> backup_rules_;
  ExtensionMap extensions_;
};

}  // namespace vornu

#endif  // VORNU_CORE_RULE_STORE_H_
