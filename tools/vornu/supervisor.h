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
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vornu.h"
#include "vornu_ext.h"

namespace vornu::cli {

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
  // call). Returns its result; -984 while another job runs. On 0, *job is
  // the module's serial of the job, which its events carry.
  int32_t StartJob(const std::string& kind, const std::function<int32_t()>& start, uint32_t* job);
  void Pause();
  void Resume();
  // Interrupts whatever runs now; the scheduler comes back unless paused.
  int32_t StopCurrent();
  SupervisorStatus Status();
  // Every module event passes here, from any thread, also from inside the
  // calls above: a job's end is kept with its summary.
  void NoteEvent(const VornuxEvent& event);
  // The summary of module job `job` once it has ended.
  std::optional<VornuxSummary> Outcome(uint32_t job);
  // The latest ended jobs, oldest first, with their summaries.
  std::vector<std::pair<uint32_t, VornuxSummary>> Outcomes();

  // The last run this service saw of a rule: when it ended and how.
  struct RuleRun {
    time_t ended = 0;
    VornuxSummary summary{};
  };
  // Of cleanup rule `id` (its own runs) or of backup rule `id` (its backups,
  // not the retention passes between them).
  std::optional<RuleRun> LastRun(int32_t id, bool backup);
  // Ends supervision; the worker is left as it is (vornu_deinit stops it).
  void Shutdown();

 private:
  void Run();
  void Step();
  void EndJob();  // under the lock, once the job's worker has ended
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
  std::mutex outcomes_mutex_;                   // apart: events come from inside calls
  std::map<uint32_t, VornuxSummary> outcomes_;  // the latest ended module jobs
  std::map<int32_t, RuleRun> clean_runs_;
  std::map<int32_t, RuleRun> backup_runs_;
  std::thread thread_;
};

// Every stored rule of each kind, read from the module.
std::vector<ClearRule> CleanRules();
std::vector<BackupRule> BackupRules();
// A fingerprint of every stored rule, to notice changes.
uint64_t RulesFingerprint();
// Whether any stored rule is enabled.
bool HasEnabledRule();

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_SUPERVISOR_H_
