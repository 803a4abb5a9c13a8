// What the benchmark hosts share: their peak memory and the wait for a job
// that the module runs on its worker.
#ifndef VORNU_BENCH_BENCH_HOST_H_
#define VORNU_BENCH_BENCH_HOST_H_

#include <sys/resource.h>

#include <atomic>

namespace vornu_bench {

// Peak resident memory of this process, in KiB.
inline long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Set by the message callback when the job's last message arrives.
class JobDone {
 public:
  void Signal() {
    done_ = true;
    done_.notify_all();
  }
  void Wait() { done_.wait(false); }

 private:
  std::atomic<bool> done_{false};
};

}  // namespace vornu_bench

#endif  // VORNU_BENCH_BENCH_HOST_H_
