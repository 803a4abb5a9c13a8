#include "module.h"

#include <new>
#include <optional>
#include <vector>

#include "host_binding.h"
#include "manager.h"
#include "remote_procs.h"

namespace vornu {

namespace {

// The rule copies the remote list procedures reply.
template <typename Record>
void SnapshotRules(std::vector<Record>& out) {
  out.clear();
  if (Module().initialised == 0) return;
  if (CFileManage* manager = EnsureManager()) manager->rules().Snapshot(out);
}

// How long the manager's destruction waits for each outbox to empty.
constexpr uint32_t kLastMessagesMs = 5000;

// Quick lists stop at this many rules: a longer copy goes to a worker.
constexpr size_t kQuickListRules = 256;

// As SnapshotRules, without waiting and without making the manager.
template <typename Record>
bool TrySnapshotRules(std::vector<Record>& out) {
  out.clear();
  if (Module().initialised == 0) return true;  // the guard's empty list
  CFileManage* manager = Module().manager;
  return manager != nullptr && manager->rules().TrySnapshot(out, kQuickListRules);
}

// The export's answer for one rule, without waiting.
template <typename Record, std::optional<int32_t> (CFileManage::*TryGet)(int32_t, Record*)>
bool TryGetRule(int32_t id, Record* out, int32_t* result) {
  if (Module().initialised == 0) {
    *result = VORNU_NOT_INIT;
    return true;
  }
  CFileManage* manager = Module().manager;
  if (manager == nullptr) return false;
  const std::optional<int32_t> got = (manager->*TryGet)(id, out);
  if (!got) return false;
  *result = *got;
  return true;
}

}  // namespace

ModuleState& Module() {
  static ModuleState state;
  return state;
}

CFileManage* EnsureManager() {
  ModuleState& state = Module();
  if (state.manager == nullptr) {
    try {
      state.manager = new CFileManage();
    } catch (...) {
      state.manager = nullptr;
    }
  }
  return state.manager;
}

void RegisterModuleProcedures() {
  RegisterRemoteProcedures({&SnapshotRules<ClearRule>, &SnapshotRules<BackupRule>,
                            &TrySnapshotRules<ClearRule>, &TrySnapshotRules<BackupRule>,
                            &TryGetRule<ClearRule, &CFileManage::TryGetRule>,
                            &TryGetRule<BackupRule, &CFileManage::TryGetBackup>});
}

void DestroyManager(CFileManage* manager) {
  try {
    delete manager;
  } catch (...) {
  }
  // The last messages still reach a remote subscriber, within a bound.
  remote::CloseMessageOutboxes(kLastMessagesMs);
  UnbindTraceLibrary();
  UnbindConfigLibrary();
  UnbindRemoteLibrary();
}

}  // namespace vornu
