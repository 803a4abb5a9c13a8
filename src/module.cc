#include "module.h"

#include <new>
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
  RegisterRemoteProcedures({&SnapshotRules<ClearRule>, &SnapshotRules<BackupRule>});
}

void DestroyManager(CFileManage* manager) {
  try {
    delete manager;
  } catch (...) {
  }
  UnbindTraceLibrary();
  UnbindConfigLibrary();
  UnbindRemoteLibrary();
}

}  // namespace vornu
