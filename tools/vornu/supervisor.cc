#include "supervisor.h"

#include <vector>

#include "messages.h"
#include "vornu.h"
#include "vornu_ext.h"

namespace vornu::cli {

namespace {

template <typename Record, typename List>
std::vector<Record> AllRules(List list) {
  // Peers may add rules between the two calls: the bounded list never writes
  // past the room given, and a count above it asks for another try.
  std::vector<Record> rules(16);
  for (;;) {
    const int32_t count = list(rules.data(), static_cast<int32_t>(rules.size()));
    if (count <= 0) return {};
    if (static_cast<size_t>(count) <= rules.size()) {
      rules.resize(static_cast<size_t>(count));
      return rules;
    }
    rules.resize(static_cast<size_t>(count) + 16);
  }
}

uint64_t Fnv1a(uint64_t hash, const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

}  // namespace

std::vector<ClearRule> CleanRules() { return AllRules<ClearRule>(vornux_get_clear_list_n); }

std::vector<BackupRule> BackupRules() { return AllRules<BackupRule>(vornux_get_backup_list_n); }

uint64_t RulesFingerprint() {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const ClearRule& rule : AllRules<ClearRule>(vornux_get_clear_list_n)) {
    hash = Fnv1a(hash, &rule, sizeof rule);
  }
  for (const BackupRule& rule : AllRules<BackupRule>(vornux_get_backup_list_n)) {
    hash = Fnv1a(hash, &rule, sizeof rule);
  }
  return hash;
}

bool HasEnabledRule() {
  for (const ClearRule& rule : AllRules<ClearRule>(vornux_get_clear_list_n)) {
    if (rule.enable != 0) return true;
  }
  for (const BackupRule& rule : AllRules<BackupRule>(vornux_get_backup_list_n)) {
    if (rule.enable != 0) return true;
  }
  return false;
}

Supervisor::Supervisor(std::chrono::milliseconds period) : period_(period) {}

void Supervisor::Start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

Supervisor::~Supervisor() { Shutdown(); }

void Supervisor::Shutdown() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int32_t Supervisor::StartJob(const std::string& kind, const std::function<int32_t()>& start,
                             uint32_t* job) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A job whose worker has ended is over, whether or not a pass saw it: its
  // client may already have had its end and started the next.
  if (!job_.empty() && vornu_is_run() == 0) EndJob();
  if (!job_.empty()) return VORNU_BUSY;
  if (vornu_is_run() != 0) vornu_stop_run();  // the scheduler yields the worker
  scheduler_started_ = false;
  const int32_t result = start();
  if (result == VORNU_OK) {
    job_ = kind;
    ++jobs_started_;
    // Read under the lock: no other start can come between.
    *job = static_cast<uint32_t>(vornux_current_job());
  }
  wake_.notify_all();
  return result;
}

void Supervisor::Pause() {
  std::lock_guard<std::mutex> hold(mutex_);
  paused_ = true;
  if (job_.empty() && vornu_is_run() != 0) vornu_stop_run();
  scheduler_started_ = false;
}

void Supervisor::Resume() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    paused_ = false;
    idle_ = false;
  }
  wake_.notify_all();
}

int32_t Supervisor::StopCurrent() {
  std::lock_guard<std::mutex> hold(mutex_);
  scheduler_started_ = false;
  return vornu_stop_run();
}

SupervisorStatus Supervisor::Status() {
  std::lock_guard<std::mutex> hold(mutex_);
  SupervisorStatus status;
  status.paused = paused_;
  status.job = job_;
  status.scheduler_running = job_.empty() && vornu_is_run() != 0;
  status.jobs_started = jobs_started_;
  status.jobs_finished = jobs_finished_;
  return status;
}

void Supervisor::NoteEvent(const VornuxEvent& event) {
  if (event.kind != VORNUX_KIND_END) return;
  std::lock_guard<std::mutex> hold(outcomes_mutex_);
  if (event.msg_id == VORNUX_MSG_JOB_END) {
    outcomes_[event.job] = event.summary;
    while (outcomes_.size() > 64) outcomes_.erase(outcomes_.begin());
    return;
  }
  if (event.scope != VORNUX_SCOPE_RULE) return;
  // A backup rule's retention pass reports as a cleanup run of its id: the
  // backup rule's own end messages tell its backups apart.
  const bool backup =
      event.msg_id == msg::kBackupRuleDone.id || event.msg_id == msg::kBackupRuleIncomplete.id;
  (backup ? backup_runs_ : clean_runs_)[event.rule_id] = RuleRun{std::time(nullptr), event.summary};
}

std::optional<Supervisor::RuleRun> Supervisor::LastRun(int32_t id, bool backup) {
  std::lock_guard<std::mutex> hold(outcomes_mutex_);
  const std::map<int32_t, RuleRun>& runs = backup ? backup_runs_ : clean_runs_;
  const auto found = runs.find(id);
  if (found == runs.end()) return std::nullopt;
  return found->second;
}

std::optional<VornuxSummary> Supervisor::Outcome(uint32_t job) {
  std::lock_guard<std::mutex> hold(outcomes_mutex_);
  const auto found = outcomes_.find(job);
  if (found == outcomes_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::pair<uint32_t, VornuxSummary>> Supervisor::Outcomes() {
  std::lock_guard<std::mutex> hold(outcomes_mutex_);
  return {outcomes_.begin(), outcomes_.end()};
}

void Supervisor::Run() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stopping_) {
    Step();
    wake_.wait_for(hold, period_, [this] { return stopping_; });
  }
}

bool Supervisor::SchedulerWanted() {
  if (paused_ || !job_.empty()) return false;
  if (idle_) {
    // It left by itself: nothing to run until the rules change.
    if (RulesFingerprint() == idle_fingerprint_) return false;
    idle_ = false;
  }
  return HasEnabledRule();
}

void Supervisor::EndJob() {
  job_.clear();
  ++jobs_finished_;
}

void Supervisor::Step() {
  const bool running = vornu_is_run() != 0;
  if (!job_.empty()) {
    if (running) return;
    EndJob();
  }
  if (running) return;
  if (scheduler_started_) {
    // Started by us, stopped by nobody: it found nothing to run.
    scheduler_started_ = false;
    idle_ = true;
    idle_fingerprint_ = RulesFingerprint();
  }
  if (SchedulerWanted() && vornu_auto_run() == VORNU_OK) scheduler_started_ = true;
}

}  // namespace vornu::cli
