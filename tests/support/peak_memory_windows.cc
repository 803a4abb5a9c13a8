/*
 * Reads the peak working set of this process and turns bytes into KiB: 3145728 becomes 3072. A
 * failed query gives 0.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Kernel32's own K32GetProcessMemoryInfo: no psapi.dll needed.
#define PSAPI_VERSION 2
#include <psapi.h>

#include "peak_memory.h"

namespace vornu_test {

long PeakMemoryKb() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

}  // namespace vornu_test
