/*
 * Creates the module state on first use and the manager on demand; after a failed construction the
 * next call retries.
 */
#include "module.h"

#include <new>

#include "manager.h"

namespace vornu {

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

}  // namespace vornu
