#include "service.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "access_policy.h"
#include "console.h"
#include "event_view.h"
#include "host_system.h"
#include "message_hub.h"
#include "next_due.h"
#include "remote_api.h"
#include "rule_view.h"
#include "rules_dir.h"
#include "service_dir.h"
#include "service_log.h"
#include "service_requests.h"
#include "supervisor.h"
#include "vornu.h"
#include "vornu_ext.h"

namespace vornu::cli {

namespace {

namespace fs = std::filesystem;

// What the procedures of the service reach; they are plain functions.
struct Service {
  std::unique_ptr<ServiceLog> log;
  std::unique_ptr<MessageHub> hub;        // texts, to "TaskRecall"
  std::unique_ptr<MessageHub> event_hub;  // event records, to "TaskEvent"
  std::unique_ptr<Supervisor> supervisor;
  std::mutex sizes_mutex;
  std::map<void*, uint32_t> record_sizes;  // per event watcher: the size it reads
};
Service* g_service = nullptr;

void Print(const std::string& utf8) { g_service->log->Info(utf8); }

void VORNU_CALL OnModuleMessage(const char* text, void* /*context*/) {
  g_service->hub->Publish(text);
}

// Watchers first, then the service's own line: a reader of the service's
// output that falls behind holds up the run, never what watchers see.
void VORNU_CALL OnModuleEvent(const VornuxEvent* event, void* /*context*/) {
  if (g_service->supervisor) g_service->supervisor->NoteEvent(*event);
  g_service->event_hub->Publish(std::string(reinterpret_cast<const char*>(event), sizeof *event));
  g_service->log->Event(*event);
}

// Calls a watcher's remote function with one value; false when the
// watcher is gone.
bool CallWatcher(void* watcher, const char* function, const void* data, uint32_t size) {
  if (tromvel_is_connected(watcher) == 0) return false;
  void* result = tromvel_call(watcher, function, data, size, nullptr, 0, nullptr, 0, nullptr, 0,
                              nullptr, 0, nullptr, 0);
  if (result == nullptr) return tromvel_is_connected(watcher) != 0;
  free_tromvel(result);
  return true;
}

bool DeliverToWatcher(void* watcher, const std::string& text) {
  return CallWatcher(watcher, procedure::kTaskRecall, text.c_str(),
                     static_cast<uint32_t>(text.size() + 1));
}

// One event record to a watcher, cut or zero-filled to the size it reads.
bool DeliverEventToWatcher(void* watcher, const std::string& record) {
  // The hub's notice of lost messages is no record; the watcher still has
  // the service's status for a job's end.
  if (record.size() != sizeof(VornuxEvent)) return true;
  uint32_t size = sizeof(VornuxEvent);
  {
    std::lock_guard<std::mutex> hold(g_service->sizes_mutex);
    const auto found = g_service->record_sizes.find(watcher);
    if (found != g_service->record_sizes.end()) size = found->second;
  }
  std::string sized = record.substr(0, size);
  sized.resize(size, '\0');
  return CallWatcher(watcher, procedure::kTaskEvent, sized.data(), size);
}

void ReplyInt(tromvel_call_handle call, int32_t value) {
  tromvel_push_param(call, &value, sizeof value, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                     nullptr, 0);
}

// Reads n 256-byte path blocks, each cut at its 256th byte.
int32_t PopPaths(tromvel_call_handle call, char (&first)[256], char (&second)[256]) {
  std::memset(first, 0, sizeof first);
  std::memset(second, 0, sizeof second);
  const int32_t status = tromvel_pop_param(call, first, 256, second, 256, nullptr, 0, nullptr, 0,
                                           nullptr, 0, nullptr, 0);
  first[255] = '\0';
  second[255] = '\0';
  return status;
}

int32_t VORNU_CALL HandleSubscribe(tromvel_call_handle call) {
  int32_t flag = 0;
  const int32_t status = tromvel_pop_param(call, &flag, sizeof flag, nullptr, 0, nullptr, 0,
                                           nullptr, 0, nullptr, 0, nullptr, 0);
  if (status != 0) return status;
  tromvel_peer peer = get_tromvel(call);
  if (flag != 0) {
    g_service->hub->AddWatcher(peer);
  } else {
    g_service->hub->RemoveWatcher(peer);
  }
  ReplyInt(call, VORNU_OK);
  return 0;
}

// The event subscription of the service: as the module's, with the record
// size the watcher reads as its parameter (0 ends it), fanned out to every
// watcher instead of one.
int32_t VORNU_CALL HandleEventSubscribe(tromvel_call_handle call) {
  uint32_t size = 0;
  const int32_t status = tromvel_pop_param(call, &size, sizeof size, nullptr, 0, nullptr, 0,
                                           nullptr, 0, nullptr, 0, nullptr, 0);
  if (status != 0) return status;
  tromvel_peer peer = get_tromvel(call);
  if (size == 0) {
    g_service->event_hub->RemoveWatcher(peer);
    ReplyInt(call, VORNU_OK);
    return 0;
  }
  if (size < offsetof(VornuxEvent, path) || size > 65536) {
    ReplyInt(call, VORNU_FAIL);
    return 0;
  }
  {
    std::lock_guard<std::mutex> hold(g_service->sizes_mutex);
    g_service->record_sizes[peer] = size;
  }
  g_service->event_hub->AddWatcher(peer);
  ReplyInt(call, VORNU_OK);
  return 0;
}

// A rule's last run as this service saw it, and when it is next due.
template <typename Rule>
nlohmann::json RuleStatus(const Rule& rule, const char* kind, bool paused, time_t now) {
  const bool backup = std::string_view(kind) == "backup";
  auto last = g_service->supervisor->LastRun(rule.id, backup);
  // The module keeps the last run across restarts; this service saw its
  // own runs only.
  VornuxRuleExt ext{};
  if (vornux_get_rule_ext(rule.id, &ext, nullptr, 0) >= 0) {
    if (const std::optional<time_t> end = LastRunEnd(ext); end && (!last || *end >= last->ended)) {
      last = Supervisor::RuleRun{*end, {}};
      last->summary.outcome = ext.last_outcome;
    }
  }
  nlohmann::json json = {{"id", rule.id},
                         {"kind", kind},
                         {"enabled", rule.enable != 0},
                         {"last_run", nullptr},
                         {"last_outcome", nullptr},
                         {"next_due", nullptr}};
  if (last) {
    json["last_run"] = IsoTime(last->ended);
    json["last_outcome"] = OutcomeName(last->summary.outcome);
  }
  if (rule.enable == 0) {
    json["next"] = "disabled";
  } else if (paused) {
    json["next"] = "paused";
  } else if (const auto due = NextDue(rule.schedule, now,
                                      last ? std::optional<time_t>(last->ended) : std::nullopt)) {
    json["next_due"] = IsoTime(*due);
    json["next"] = IsoTime(*due);
  } else {
    json["next"] = "at the next pass";
  }
  return json;
}

int32_t VORNU_CALL HandleStatus(tromvel_call_handle call) {
  const SupervisorStatus status = g_service->supervisor->Status();
  nlohmann::json rules = nlohmann::json::array();
  const time_t now = std::time(nullptr);
  for (const ClearRule& rule : CleanRules()) {
    rules.push_back(RuleStatus(rule, "clean", status.paused, now));
  }
  for (const BackupRule& rule : BackupRules()) {
    rules.push_back(RuleStatus(rule, "backup", status.paused, now));
  }
  nlohmann::json outcomes = nlohmann::json::array();
  for (const auto& [job, summary] : g_service->supervisor->Outcomes()) {
    outcomes.push_back({{"job", job}, {"summary", SummaryJson(summary)}});
  }
  const nlohmann::json json = {
      {"outcomes", outcomes},
      {"rules", rules},
      {"paused", status.paused},
      {"scheduler", status.scheduler_running},
      {"job", status.job},
      {"jobs_started", status.jobs_started},
      {"jobs_finished", status.jobs_finished},
      {"clean_rules", vornu_get_clear_list(nullptr)},
      {"backup_rules", vornu_get_backup_list(nullptr)},
      {"watchers", g_service->hub->WatcherCount() + g_service->event_hub->WatcherCount()},
      {"dropped_messages", g_service->hub->Dropped()}};
  tromvel_push_string(call, json.dump().c_str());
  return 0;
}

// Starts a job; replies the start's result and, when it started, the
// module's serial of the job (its events carry it).
int32_t StartAndReply(tromvel_call_handle call, const char* kind,
                      const std::function<int32_t()>& start) {
  uint32_t job = 0;
  ReplyInt(call, g_service->supervisor->StartJob(kind, start, &job));
  ReplyInt(call, static_cast<int32_t>(job));
  return 0;
}

int32_t VORNU_CALL HandleRun(tromvel_call_handle call) {
  int32_t id = 0;
  const int32_t status = tromvel_pop_param(call, &id, sizeof id, nullptr, 0, nullptr, 0, nullptr, 0,
                                           nullptr, 0, nullptr, 0);
  if (status != 0) return status;
  return StartAndReply(call, "run", [id] { return vornu_man_run(id); });
}

int32_t VORNU_CALL HandleBackup(tromvel_call_handle call) {
  char source[256];
  char archive[256];
  if (const int32_t status = PopPaths(call, source, archive); status != 0) return status;
  return StartAndReply(call, "backup", [&] { return vornu_backup(source, archive); });
}

int32_t VORNU_CALL HandleRestore(tromvel_call_handle call) {
  char archive[256];
  char dir[256];
  if (const int32_t status = PopPaths(call, archive, dir); status != 0) return status;
  return StartAndReply(call, "restore", [&] { return vornu_restore(archive, dir); });
}

int32_t VORNU_CALL HandlePause(tromvel_call_handle call) {
  g_service->supervisor->Pause();
  ReplyInt(call, VORNU_OK);
  return 0;
}

int32_t VORNU_CALL HandleResume(tromvel_call_handle call) {
  g_service->supervisor->Resume();
  ReplyInt(call, VORNU_OK);
  return 0;
}

int32_t VORNU_CALL HandleStop(tromvel_call_handle call) {
  ReplyInt(call, g_service->supervisor->StopCurrent());
  return 0;
}

// A flush waits for the caller's own messages only, and not for long: it
// holds one of the library's shared workers meanwhile, so at most half of
// them wait at once; past that, or past the deadline, it answers busy.
constexpr auto kFlushDeadline = std::chrono::seconds(5);
constexpr int kMaxFlushesWaiting = 4;
std::atomic<int> g_flushes_waiting{0};

int32_t VORNU_CALL HandleFlush(tromvel_call_handle call) {
  int32_t result = VORNU_BUSY;
  tromvel_peer peer = get_tromvel(call);
  if (g_flushes_waiting.fetch_add(1) < kMaxFlushesWaiting &&
      g_service->hub->Flush(peer, kFlushDeadline) &&
      g_service->event_hub->Flush(peer, kFlushDeadline)) {
    result = VORNU_OK;
  }
  g_flushes_waiting.fetch_sub(1);
  ReplyInt(call, result);
  return 0;
}

void RegisterProcedures() {
  proxy_regist_fun(procedure::kSubscribe, &HandleSubscribe);
  proxy_regist_fun(procedure::kSubscribeEvents, &HandleEventSubscribe);
  proxy_regist_fun(procedure::kStatus, &HandleStatus);
  proxy_regist_fun(procedure::kRun, &HandleRun);
  proxy_regist_fun(procedure::kBackup, &HandleBackup);
  proxy_regist_fun(procedure::kRestore, &HandleRestore);
  proxy_regist_fun(procedure::kPause, &HandlePause);
  proxy_regist_fun(procedure::kResume, &HandleResume);
  proxy_regist_fun(procedure::kStop, &HandleStop);
  proxy_regist_fun(procedure::kFlush, &HandleFlush);
}

}  // namespace

std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now - std::chrono::system_clock::from_time_t(seconds))
                          .count();
  const tm local = LocalTime(seconds);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

namespace {

// The rules directory applied, its lines to the service's output.
void ApplyRules(const fs::path& rules_dir) {
  for (const std::string& line : ApplyRulesDir(rules_dir)) Print(line);
}

// SIGHUP (cause): the configuration read again; the service runs on with
// the old one when the new one is unfit.
void Reload(AccessPolicy& policy, AccessConfig& current, const std::string& cause) {
  std::string error;
  const std::optional<AccessConfig> read = ReadAccessConfig(ConfigPath(), &error);
  if (!read) {
    Print(cause + ": configuration kept as it was: " + error);
    return;
  }
  if (*read == current) {
    Print(cause + ": configuration re-read, nothing changed");
    return;
  }
  policy.Replace(*read);
  Print(cause + ": configuration re-read, " + current.Describe() + " -> " + read->Describe());
  current = *read;
}

}  // namespace

int RunService(const ServeOptions& options) {
  ServiceRequests requests(options.output == nullptr);
  ServiceDir dir(PathOfUtf8(options.dir));
  fs::current_path(dir.path());  // the module keeps its rule file below the current directory

  Service service;
  g_service = &service;
  // Priority prefixes for the journal, or any file or pipe; none on a
  // terminal.
  if (options.output != nullptr) {
    service.log = std::make_unique<ServiceLog>(options.output, true);
  } else {
    service.log = std::make_unique<ServiceLog>(
        [](const std::string& line) {
          WriteText(stdout, line);
          std::fflush(stdout);
        },
        !IsTerminal(stdout));
  }
  service.hub = std::make_unique<MessageHub>(&DeliverToWatcher);
  service.event_hub = std::make_unique<MessageHub>(&DeliverEventToWatcher);
  // Without a console (under the service manager) the reason goes to the
  // service's own output too.
  const auto start_failed = [&options](const std::string& why) {
    Err("vornu: %s\n", why.c_str());
    if (options.output != nullptr) options.output("<3>" + Timestamp() + " " + why + "\n");
    return 1;
  };
  std::string config_error;
  std::optional<AccessConfig> access = ReadAccessConfig(ConfigPath(), &config_error);
  if (!access) {
    return start_failed(config_error);
  }
  AccessPolicy policy;
  policy.Replace(*access);
  policy.Install();  // before the first peer can call

  if (tromvel_set_socket_group(options.socket_group.c_str()) != 0) {
    return start_failed("no group " + options.socket_group + " for the socket");
  }
  if (vornu_init() != VORNU_OK) {
    return start_failed("the module did not initialise");
  }
  service.supervisor = std::make_unique<Supervisor>();
  vornu_regist_msg(&OnModuleMessage, nullptr);  // before any worker can start
  vornux_regist_event(&OnModuleEvent, nullptr);
  // Before the first peer: a client sees the rules of the directory.
  const fs::path rules_dir = RulesDir(options.rules_dir, ConfigPath());
  ApplyRules(rules_dir);
  service.supervisor->Start();
  RegisterProcedures();

  const std::string endpoint =
      options.listen.empty() ? DefaultListenEndpoint(dir.path()) : options.listen;
  if (const int32_t rc = tromvel_listen(
          endpoint.c_str(), options.token_file.empty() ? nullptr : options.token_file.c_str());
      rc != 0) {
    vornu_deinit();
    policy.Uninstall();
    return start_failed("cannot serve on " + endpoint + " (error " + std::to_string(rc) + ")");
  }
  char bound[300] = {};
  tromvel_endpoint(bound, sizeof bound);
  Print("vornu service in " + Utf8Of(dir.path()) + ", listening on " + bound + ", " +
        std::to_string(vornu_get_clear_list(nullptr)) + " cleanup and " +
        std::to_string(vornu_get_backup_list(nullptr)) + " backup rules");
  if (options.on_ready) options.on_ready();

  ServiceRequest request = requests.Next();
  for (; request.reload; request = requests.Next()) {
    Reload(policy, *access, request.cause);
    ApplyRules(rules_dir);
  }
  Print("stopping (" + request.cause + ")");

  service.supervisor->Shutdown();
  tromvel_shutdown();
  policy.Uninstall();
  vornu_deinit();  // stops the worker and writes the rule file
  Print("stopped");
  service.hub.reset();
  service.event_hub.reset();
  g_service = nullptr;
  return 0;
}

}  // namespace vornu::cli
