#include "rule_store.h"

#include <new>

namespace vornu {

namespace {

template <typename Record>
void CopyOut(sys_handle lock, const std::vector<std::unique_ptr<StoredRule<Record>>>& rules,
             std::vector<Record>& out) {
  ManagerLock hold(lock);
  out.clear();
  out.reserve(rules.size());
  for (const auto& stored : rules) out.push_back(stored->record);
}

}  // namespace

RuleStore::RuleStore() : lock_(sys_InitializeCriticalSection()) {
  if (lock_ == 0 || lock_ == KELPRA_INVALID) throw std::bad_alloc();
}

RuleStore::~RuleStore() {
  {
    ManagerLock hold(lock_);
    clear_rules_.clear();
    backup_rules_.clear();
    extensions_.clear();
  }
  sys_DeleteCriticalSection(lock_);
}

void RuleStore::Snapshot(std::vector<ClearRule>& out) { CopyOut(lock_, clear_rules_, out); }
void RuleStore::Snapshot(std::vector<BackupRule>& out) { CopyOut(lock_, backup_rules_, out); }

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
