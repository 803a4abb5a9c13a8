// The process's peak resident memory, for tests that check that nothing is
// sized by a field of hostile input.
#ifndef VORNU_TESTS_SUPPORT_PEAK_MEMORY_H_
#define VORNU_TESTS_SUPPORT_PEAK_MEMORY_H_

namespace vornu_test {

// Peak resident set (POSIX) or peak working set (Windows) so far, in KiB.
long PeakMemoryKb();

}  // namespace vornu_test

#endif  // VORNU_TESTS_SUPPORT_PEAK_MEMORY_H_
