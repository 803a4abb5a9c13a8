// Loaded by the loader tests; answers so they know the right file was found.
#include <cstdint>

extern "C" int32_t kelpra_probe_answer(void) { return 42; }
