// The library entry of vornu.dll. The module keeps no per-thread state, so
// thread attach and detach notifications are turned off; detach has nothing
// to do (vornu_deinit releases everything).
#include <stdint.h>

#include "kelpra.h"
#include "vornu.h"

extern "C" int VORNU_CALL DllMain(void* module, uint32_t reason, void* /*reserved*/) {
  if (reason == KELPRA_DLL_PROCESS_ATTACH) sys_DisableThreadLibraryCalls(module);
  return 1;
}
