// Lets a set of threads begin together: each waits until the last of them
// has arrived. A mutex and a condition variable, not std::barrier: MinGW's
// GCC 12 std::barrier (atomic wait without a futex) can miss a wake-up and
// hang a test under load.
#ifndef VORNU_TESTS_SUPPORT_START_GATE_H_
#define VORNU_TESTS_SUPPORT_START_GATE_H_

#include <condition_variable>
#include <mutex>

namespace vornu_test {

class StartGate {
 public:
  explicit StartGate(int threads) : waiting_(threads) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (--waiting_ == 0) {
      changed_.notify_all();
      return;
    }
    changed_.wait(hold, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_;
};

}  // namespace vornu_test

#endif  // VORNU_TESTS_SUPPORT_START_GATE_H_
