// Template parts of remote_support.h.
#ifndef VORNU_TESTS_REMOTE_REMOTE_SUPPORT_INL_H_
#define VORNU_TESTS_REMOTE_REMOTE_SUPPORT_INL_H_

#include <chrono>
#include <thread>

namespace vornu_test {

// The condition is tested before the clock, so it runs at least once, even with timeout_ms 0, and
// is not called again after it first holds.
template <typename Condition>
bool Eventually(Condition condition, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vornu_test

#endif  // VORNU_TESTS_REMOTE_REMOTE_SUPPORT_INL_H_
