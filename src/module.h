// Module-wide state and the manager's life cycle: one instance per loaded
// module.
#ifndef VORNU_MODULE_H_
#define VORNU_MODULE_H_

#include <atomic>
#include <cstdint>

namespace vornu {

class CFileManage;

struct ModuleState {
  std::atomic<uint8_t> initialised{0};
  CFileManage* manager = nullptr;
};

ModuleState& Module();

// The manager, created when missing; null when it cannot be created.
CFileManage* EnsureManager();

// Registers the remote procedures (proxy_regist_fun must be bound); the
// list procedures reply copies of this module's rules.
void RegisterModuleProcedures();

// Destroys the manager (its worker stopped, unsaved rules saved), then
// unbinds the host libraries.
void DestroyManager(CFileManage* manager);

}  // namespace vornu

#endif  // VORNU_MODULE_H_
