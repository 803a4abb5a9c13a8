// The 21 exports and the vornux_* ones of vornu_ext.h. Each applies the
// common guard, then forwards to the manager; no exception crosses this
// boundary.
#include <algorithm>
#include <cstring>
#include <string>

#include "host_binding.h"
#include "manager.h"
#include "module.h"
#include "rule_ext.h"
#include "vornu.h"
#include "vornu_ext.h"

namespace vornu {
namespace {

// Runs operation on the manager behind the shared checks: module initialised, manager present,
// nothing thrown out to the C caller. The export picks not_initialised, since some answer 0 before
// vornu_init and others VORNU_NOT_INIT. operation is called before this returns, so the lambdas
// may capture the export's parameters by reference.
template <typename Operation>
int32_t Guarded(int32_t not_initialised, Operation operation) noexcept {
  // Tested before EnsureManager, which would otherwise create a manager for a module that is not
  // initialised.
  if (Module().initialised == 0) return not_initialised;
  try {
    CFileManage* manager = EnsureManager();
    if (manager == nullptr) return VORNU_FAIL;
    return operation(*manager);
  } catch (...) {
    return VORNU_FAIL;
  }
}

// The extension a caller passed; fields past its own size are zero.
RuleExtension Extension(const VornuxRuleExt* ext, const char* excludes) {
  VornuxRuleExt known{};
  // The smaller of the two sizes bounds the copy: a size of 8 fills the first 8 bytes and leaves
  // zeros behind them, while a larger structure is cut at sizeof known. A null ext gives all
  // zeros.
  if (ext != nullptr) std::memcpy(&known, ext, std::min<size_t>(ext->size, sizeof known));
  return ExtensionOf(known, excludes);
}

}  // namespace
}  // namespace vornu

using vornu::CFileManage;
using vornu::Extension;
using vornu::Guarded;

extern "C" {

// Brings the module up; a repeated call returns VORNU_OK and does nothing. On failure initialised
// stays 0, so the guarded exports keep refusing and a later call runs the steps again, skipping
// the libraries already bound.
VORNU_API int32_t VORNU_CALL vornu_init(void) {
  vornu::ModuleState& state = vornu::Module();
  if (state.initialised != 0) return VORNU_OK;
  try {
    // Before the module's threads: the deletions' descriptors then never
    // wait for the table to grow (a wait per growth once threads run).
    sys_BeneathPrepare();
    CFileManage* manager = vornu::EnsureManager();
    if (manager == nullptr) return VORNU_FAIL;
    vornu::BindConfigLibrary();
    vornu::BindTraceLibrary();
    vornu::BindRemoteLibrary();
    vornu::ReadLogSwitch();
    vornu::ReadJobThreads();
    // The pointer is null when the library lacks the function; the module then starts without
    // registering its procedures.
    if (vornu::HostLibs().remote.proxy_regist_fun != nullptr) vornu::RegisterModuleProcedures();
    manager->ReadConfig();
    // Set last, so that Guarded lets calls through only after ReadConfig has returned.
    state.initialised = 1;
    return VORNU_OK;
  } catch (...) {
    return VORNU_FAIL;
  }
}

VORNU_API int32_t VORNU_CALL vornu_deinit(void) {
  vornu::ModuleState& state = vornu::Module();
  // Cleared first, once: a second deinit finds it clear.
  if (state.initialised.exchange(0) == 0) return VORNU_BUSY;
  CFileManage* manager = state.manager;
  // Cleared before the manager is destroyed, so that a later vornu_init finds none and
  // EnsureManager creates a new one.
  state.manager = nullptr;
  vornu::DestroyManager(manager);
  return VORNU_OK;
}

VORNU_API int32_t VORNU_CALL vornu_set_cfg(const int32_t* value) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.SetConfig(value); });
}

VORNU_API int32_t VORNU_CALL vornu_get_cfg(int32_t* value) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.GetConfig(value); });
}

VORNU_API int32_t VORNU_CALL vornu_regist_msg(MsgCallback callback, void* context) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.RegistMsg(callback, context); });
}

// VORNU_BUSY means either that a worker already runs or that there is no clear or backup rule to
// schedule.
VORNU_API int32_t VORNU_CALL vornu_auto_run(void) {
  return Guarded(VORNU_NOT_INIT, [](CFileManage& m) { return m.StartScheduler(); });
}

// Waits for the worker to end, except on the worker's own thread (from the message callback).
// Returns VORNU_OK even when nothing was running, since StopRun drops the result of StopWorker.
VORNU_API int32_t VORNU_CALL vornu_stop_run(void) {
  return Guarded(VORNU_NOT_INIT, [](CFileManage& m) { return m.StopRun(); });
}

// Reads the worker flag without taking the lock. A stop clears that flag before the thread has
// ended, so 0 does not prove that the worker is gone.
VORNU_API int32_t VORNU_CALL vornu_is_run(void) {
  return Guarded(0, [](CFileManage& m) { return m.Running() ? 1 : 0; });
}

// Returns once the worker thread is launched, not when the rule has run. When no run list can be
// built for id, the claimed slot is released before VORNU_NO_RULE is returned, so the next start
// is not blocked.
VORNU_API int32_t VORNU_CALL vornu_man_run(int32_t id) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.StartManualRun(id); });
}

VORNU_API int32_t VORNU_CALL vornu_backup(const char* source, const char* archive) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.StartBackupJob(source, archive); });
}

VORNU_API int32_t VORNU_CALL vornu_restore(const char* archive, const char* target_dir) {
  return Guarded(VORNU_NOT_INIT,
                 [&](CFileManage& m) { return m.StartRestoreJob(archive, target_dir); });
}

VORNU_API int32_t VORNU_CALL vornu_del_rule(int32_t id) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.DeleteRule(id); });
}

VORNU_API int32_t VORNU_CALL vornu_enable_rule(int32_t id, int32_t enable) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.EnableRule(id, enable); });
}

VORNU_API int32_t VORNU_CALL vornu_add_clear(ClearRule* rule) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.AddRule(rule); });
}

VORNU_API int32_t VORNU_CALL vornu_update_clear(const ClearRule* rule) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.UpdateRule(rule); });
}

VORNU_API int32_t VORNU_CALL vornu_get_clear(int32_t id, ClearRule* out) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.GetRule(id, out); });
}

VORNU_API int32_t VORNU_CALL vornu_get_clear_list(ClearRule* out) {
  return Guarded(0, [&](CFileManage& m) { return m.ListRules(out); });
}

VORNU_API int32_t VORNU_CALL vornu_add_backup(BackupRule* rule) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.AddBackup(rule); });
}

VORNU_API int32_t VORNU_CALL vornu_update_backup(const BackupRule* rule) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.UpdateBackup(rule); });
}

VORNU_API int32_t VORNU_CALL vornu_get_backup(int32_t id, BackupRule* out) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.GetBackup(id, out); });
}

VORNU_API int32_t VORNU_CALL vornu_get_backup_list(BackupRule* out) {
  return Guarded(0, [&](CFileManage& m) { return m.ListBackups(out); });
}

VORNU_API int32_t VORNU_CALL vornux_get_clear_list_n(ClearRule* out, int32_t capacity) {
  // A negative capacity becomes 0 here; cast directly, -1 would turn into the largest size_t and
  // no longer limit the list.
  const size_t room = capacity > 0 ? static_cast<size_t>(capacity) : 0;
  return Guarded(0, [&](CFileManage& m) { return m.ListRules(out, room); });
}

VORNU_API int32_t VORNU_CALL vornux_get_backup_list_n(BackupRule* out, int32_t capacity) {
  const size_t room = capacity > 0 ? static_cast<size_t>(capacity) : 0;
  return Guarded(0, [&](CFileManage& m) { return m.ListBackups(out, room); });
}

// Not guarded, so a host can ask for the interface version before vornu_init.
VORNU_API int32_t VORNU_CALL vornux_version(void) { return VORNUX_INTERFACE_VERSION; }

VORNU_API int32_t VORNU_CALL vornux_regist_event(VornuxEventCallback callback, void* context) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) { return m.RegistEvent(callback, context); });
}

VORNU_API int32_t VORNU_CALL vornux_current_job(void) {
  return Guarded(0, [](CFileManage& m) { return static_cast<int32_t>(m.events().job()); });
}

VORNU_API int32_t VORNU_CALL vornux_plan(int32_t id, VornuxPlanCallback callback, void* context,
                                         VornuxPlanTotals* totals) {
  return Guarded(VORNU_NOT_INIT,
                 [&](CFileManage& m) { return m.PlanRule(id, callback, context, totals); });
}

VORNU_API int32_t VORNU_CALL vornux_plan_clear(const ClearRule* rule, const VornuxRuleExt* ext,
                                               const char* excludes, VornuxPlanCallback callback,
                                               void* context, VornuxPlanTotals* totals) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) {
    // Extension is called inside the lambda, so that ext is not read before the init check and an
    // exception while it is converted turns into VORNU_FAIL.
    return m.PlanClearRule(rule, Extension(ext, excludes), callback, context, totals);
  });
}

VORNU_API int32_t VORNU_CALL vornux_plan_backup(const BackupRule* rule, const VornuxRuleExt* ext,
                                                const char* excludes, VornuxPlanCallback callback,
                                                void* context, VornuxPlanTotals* totals) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) {
    return m.PlanBackupRule(rule, Extension(ext, excludes), callback, context, totals);
  });
}

VORNU_API int32_t VORNU_CALL vornux_add_clear_ext(ClearRule* rule, const VornuxRuleExt* ext,
                                                  const char* excludes) {
  return Guarded(VORNU_NOT_INIT,
                 [&](CFileManage& m) { return m.AddRuleExt(rule, Extension(ext, excludes)); });
}

VORNU_API int32_t VORNU_CALL vornux_update_clear_ext(const ClearRule* rule,
                                                     const VornuxRuleExt* ext,
                                                     const char* excludes) {
  return Guarded(VORNU_NOT_INIT,
                 [&](CFileManage& m) { return m.UpdateRuleExt(rule, Extension(ext, excludes)); });
}

VORNU_API int32_t VORNU_CALL vornux_add_backup_ext(BackupRule* rule, const VornuxRuleExt* ext,
                                                   const char* excludes) {
  return Guarded(VORNU_NOT_INIT,
                 [&](CFileManage& m) { return m.AddBackupExt(rule, Extension(ext, excludes)); });
}

VORNU_API int32_t VORNU_CALL vornux_update_backup_ext(const BackupRule* rule,
                                                      const VornuxRuleExt* ext,
                                                      const char* excludes) {
  return Guarded(VORNU_NOT_INIT,
                 [&](CFileManage& m) { return m.UpdateBackupExt(rule, Extension(ext, excludes)); });
}

// Returns the length of the exclude text without its terminator, or the result of GetRuleExt when
// that is not VORNU_OK. ext and excludes may each be null: a first call with null excludes gives
// the length, a second with length + 1 bytes gets the text.
VORNU_API int32_t VORNU_CALL vornux_get_rule_ext(int32_t id, VornuxRuleExt* ext, char* excludes,
                                                 uint32_t size) {
  return Guarded(VORNU_NOT_INIT, [&](CFileManage& m) {
    vornu::RuleExtension found;
    const int32_t result = m.GetRuleExt(id, &found);
    if (result != VORNU_OK) return result;
    if (ext != nullptr) {
      *ext = VornuxRuleExt{};
      ext->size = sizeof *ext;
      ext->flags = found.flags;
      ext->keep_last = found.keep_last;
      ext->free_high = found.free_high;
      // The last byte of origin is never copied over and was zeroed above, so the field is
      // terminated even when a long origin is cut.
      std::memcpy(ext->origin, found.origin.data(),
                  std::min(found.origin.size(), sizeof ext->origin - 1));
      ext->last_date = found.last_date;
      ext->last_time = found.last_time;
      ext->last_outcome = found.last_outcome;
    }
    const std::string text = vornu::ExcludeText(found);
    // Strictly less, to leave room for the terminator: a 10-byte text needs size 11. With size 10
    // the buffer stays untouched and 10 is returned, so a length not below size tells the caller
    // that nothing was copied.
    if (excludes != nullptr && text.size() < size) {
      std::memcpy(excludes, text.c_str(), text.size() + 1);
    }
    return static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  });
}

}  // extern "C"
