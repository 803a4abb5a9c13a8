/*
 * Asks getrusage for the peak resident set of this process.
 */
#include <sys/resource.h>

#include "peak_memory.h"

namespace vornu_test {

long PeakMemoryKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace vornu_test
