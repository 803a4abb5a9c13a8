// Module-wide state: one instance per loaded module.
#ifndef VORNU_FRAME_MODULE_H_
#define VORNU_FRAME_MODULE_H_

#include <cstdint>

namespace vornu {

class CFileManage;

struct ModuleState {
  uint8_t initialised = 0;
  CFileManage* manager = nullptr;
  uint32_t last_save_tick = 0;
};

ModuleState& Module();

// The manager, created when missing; null when it cannot be created.
CFileManage* EnsureManager();

}  // namespace vornu

#endif  // VORNU_FRAME_MODULE_H_
