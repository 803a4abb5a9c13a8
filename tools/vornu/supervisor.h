// Keeps the module's one worker busy the way a service's users expect: the
// scheduler runs whenever the service is active and an enabled rule exists;
// a job (manual run, backup, restore) takes the worker and the scheduler
// comes back after it.
#ifndef VORNU_TOOLS_VORNU_SUPERVISOR_H_
#define VORNU_TOOLS_VORNU_SUPERVISOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vornu::cli {

// How a finished job ended, as its messages told.
struct JobOutcome {
  bool failed = false;       // a step reported a failure
  bool interrupted = false;  // a stop request ended it
};

struct SupervisorStatus {
  bool paused = false;
  bool scheduler_running = false;
  std::string job;  // "", "run", "backup" or "restore"
  uint64_t jobs_started = 0;
  uint64_t jobs_finished = 0;
};

class Supervisor {
 public:
  explicit Supervisor(std::chrono::milliseconds period = std::chrono::milliseconds(200));
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Begins supervising on a thread of its own.
  void Start();
  // Starts a job: stops the scheduler, then calls start (a vornu_* start
  // call). Returns its result; -984 while another job runs.
  int32_t StartJob(const std::string& kind, const std::function<int32_t()>& start);
  void Pause();
  void Resume();
  // Interrupts whatever runs now; the scheduler comes back unless paused.
  int32_t StopCurrent();
  SupervisorStatus Status();
  // Every module message passes here, from any thread, also from inside the
  // calls above: it only touches atomics.
  void NoteMessage(const std::string& utf8);
  // The outcome of job number `job` once it has finished.
  std::optional<JobOutcome> Outcome(uint64_t job);
  // Ends supervision; the worker is left as it is (vornu_deinit stops it).
  void Shutdown();

 private:
  void Run();
  void Step();
  bool SchedulerWanted();

  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool paused_ = false;
  std::string job_;
  uint64_t jobs_started_ = 0;
  uint64_t jobs_finished_ = 0;
  bool scheduler_started_ = false;  // by us, and not stopped by us since
  uint64_t idle_fingerprint_ = 0;   // rules when the scheduler left by itself
  bool idle_ = false;
  std::atomic<bool> job_active_{false};
  std::atomic<bool> job_failed_{false};
  std::atomic<bool> job_interrupted_{false};
  std::map<uint64_t, JobOutcome> outcomes_;  // the latest finished jobs
  std::thread thread_;
};

// A fingerprint of every stored rule, to notice changes.
uint64_t RulesFingerprint();
// Whether any stored rule is enabled.
bool HasEnabledRule();

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_SUPERVISOR_H_
