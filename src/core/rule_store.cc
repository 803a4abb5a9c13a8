/*
 * Copies the stored rules and extensions out under the store's lock, so callers can work on them
 * after it is released. The blocking and non-blocking snapshots share one copy loop and differ in
 * how they take the lock. The constructor makes that lock and the destructor deletes it.
 */
#include "rule_store.h"

#include <new>

namespace vornu {

namespace {

// With the lock held.
template <typename Record>
void CopyHeld(const std::vector<std::unique_ptr<StoredRule<Record>>>& rules,
              std::vector<Record>& out) {
  out.clear();
  out.reserve(rules.size());
  for (const auto& stored : rules) out.push_back(stored->record);
}

template <typename Record>
void CopyOut(sys_handle lock, const std::vector<std::unique_ptr<StoredRule<Record>>>& rules,
             std::vector<Record>& out) {
  ManagerLock hold(lock);
  CopyHeld(rules, out);
}

template <typename Record>
bool TryCopyOut(sys_handle lock, const std::vector<std::unique_ptr<StoredRule<Record>>>& rules,
                std::vector<Record>& out, size_t most) {
  out.clear();
  TryManagerLock hold(lock);
  // The order matters: the list's size may be read only once the lock is held. With `most` 100, a
  // list of 100 is copied and one of 101 is refused.
  if (!hold.held() || rules.size() > most) return false;
  CopyHeld(rules, out);
  return true;
}

}  // namespace

RuleStore::RuleStore() : lock_(sys_InitializeCriticalSection()) {
  // A throw here skips the destructor, so a bad handle is never entered or deleted.
  if (lock_ == 0 || lock_ == KELPRA_INVALID) throw std::bad_alloc();
}

RuleStore::~RuleStore() {
  {
    // The inner scope releases the lock before it is deleted below.
    ManagerLock hold(lock_);
    clear_rules_.clear();
    backup_rules_.clear();
    extensions_.clear();
  }
  sys_DeleteCriticalSection(lock_);
}

void RuleStore::Snapshot(std::vector<ClearRule>& out) { CopyOut(lock_, clear_rules_, out); }
void RuleStore::Snapshot(std::vector<BackupRule>& out) { CopyOut(lock_, backup_rules_, out); }

bool RuleStore::TrySnapshot(std::vector<ClearRule>& out, size_t most) {
  return TryCopyOut(lock_, clear_rules_, out, most);
}
bool RuleStore::TrySnapshot(std::vector<BackupRule>& out, size_t most) {
  return TryCopyOut(lock_, backup_rules_, out, most);
}

void RuleStore::Snapshot(ExtensionMap& out) {
  ManagerLock hold(lock_);
  out = extensions_;
}

RuleExtension RuleStore::ExtensionOf(int32_t id) {
  ManagerLock hold(lock_);
  const auto found = extensions_.find(id);
  return found != extensions_.end() ? found->second : RuleExtension{};
}

}  // namespace vornu
