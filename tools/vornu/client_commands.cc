#include "client_commands.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kelpra.h"
#include "progress.h"
#include "remote_api.h"
#include "remote_client.h"
#include "rule_flags.h"
#include "rule_view.h"
#include "service.h"
#include "vornu.h"

namespace vornu::cli {

namespace {

namespace fs = std::filesystem;

constexpr int kExitRefused = 1;
constexpr int kExitUnreachable = 2;

std::string CodeText(int32_t code) {
  switch (code) {
    case VORNU_BUSY:
      return "busy: a run, backup or restore is in progress";
    case VORNU_NO_RULE:
      return "no rule has this id";
    case VORNU_NO_PARAM_FN:
      return "the service's remote-call library is incomplete";
    case VORNU_NOT_INIT:
      return "the service's module is not initialised";
    default:
      return "refused";
  }
}

int Refused(const std::string& what, int32_t code) {
  std::fprintf(stderr, "vornu: %s: %s (code %d)\n", what.c_str(), CodeText(code).c_str(), code);
  return kExitRefused;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "vornu: %s\n", text.c_str());
  return kExitRefused;
}

std::string AbsolutePath(const std::string& path) {
  return fs::absolute(fs::path(path)).lexically_normal().string();
}

std::string Gbk(const std::string& utf8, const char* what) {
  char field[256];
  SetField(field, utf8, what);
  return field;
}

// Messages that arrive while a call is made, kept to explain a refusal.
class MessageLog {
 public:
  void Add(const std::string& gbk) {
    std::lock_guard<std::mutex> hold(mutex_);
    messages_.push_back(Utf8(gbk.c_str()));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> taken;
    taken.swap(messages_);
    return taken;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Messages of runs, which never explain a refused rule change.
bool IsRunMessage(const std::string& utf8) {
  static const char* const kPrefixes[] = {
      "正在", "执行", "清理规则:", "备份规则:", "文件监控", "无可执行", "手动", "开始恢复"};
  for (const char* prefix : kPrefixes) {
    if (utf8.starts_with(prefix)) return true;
  }
  return false;
}

// A connected client that sees the service's messages while it works.
struct Session {
  explicit Session(const Connection& c) : client(c.endpoint, c.token_file) {}
  MessageLog log;  // outlives the client, which stops deliveries as it goes
  RemoteClient client;

  void Listen() {
    client.Subscribe([this](const std::string& text) { log.Add(text); });
  }
  // The reasons the service gave for a refusal just made.
  std::vector<std::string> Reasons() {
    client.Call(procedure::kFlush);
    std::vector<std::string> reasons;
    for (std::string& message : log.Take()) {
      if (!IsRunMessage(message)) reasons.push_back(std::move(message));
    }
    return reasons;
  }
};

int RefusedWithReasons(Session& session, const std::string& what, int32_t code) {
  const std::vector<std::string> reasons = session.Reasons();
  if (reasons.empty()) return Refused(what, code);
  for (const std::string& reason : reasons) {
    std::fprintf(stderr, "vornu: %s: %s (code %d)\n", what.c_str(), reason.c_str(), code);
  }
  return kExitRefused;
}

template <typename F>
int WithService(const Connection& c, F body) {
  try {
    Session session(c);
    return body(session);
  } catch (const RemoteError& error) {
    std::fprintf(stderr, "vornu: %s\n", error.what());
    return kExitUnreachable;
  } catch (const FlagError& error) {
    return Fail(error.what());
  }
}

template <typename Record>
std::vector<Record> FetchList(RemoteClient& client, const char* procedure) {
  const Reply reply = client.Call(procedure);
  const int32_t count = reply.Int(0);
  std::vector<Record> records;
  for (int32_t i = 0; i < count; ++i)
    records.push_back(reply.As<Record>(1 + static_cast<size_t>(i)));
  return records;
}

void ApplySchedule(VornuSchedule& schedule, const RuleFlags& f) {
  const bool calendar = f.at || f.day || f.weekdays;
  if (f.every && calendar)
    throw FlagError("--every cannot be combined with --at, --day or --weekdays");
  if (f.day && f.weekdays) throw FlagError("--day cannot be combined with --weekdays");
  if (f.every) schedule = {ParseEvery(*f.every), 0, 0, 0};
  if (calendar) {
    schedule.interval = 0;
    if (f.at) schedule.time = ParseAt(*f.at);
    if (f.day) schedule.day = ParseDay(*f.day), schedule.wkday = 0;
    if (f.weekdays) schedule.wkday = ParseWeekdays(*f.weekdays), schedule.day = 0;
  }
}

void ApplyEnable(int32_t& enable, const RuleFlags& f) {
  if (f.disabled) enable = 0;
  if (f.enabled) enable = 1;
}

void ApplyClean(ClearRule& rule, const RuleFlags& f) {
  ApplySchedule(rule.schedule, f);
  ApplyEnable(rule.enable, f);
  if (f.desc) SetField(rule.desc, *f.desc, "--desc");
  if (f.path) SetField(rule.path, AbsolutePath(*f.path), "--path");
  if (f.ext) SetField(rule.ext, *f.ext, "--ext");
  if (f.older_than) rule.keep_days = f.older_than->empty() ? 0 : ParseOlderThan(*f.older_than);
  if (f.size) SetField(rule.size_filter, f.size->empty() ? "" : ParseSizeRange(*f.size), "--size");
  if (f.modified) {
    SetField(rule.date_filter, f.modified->empty() ? "" : ParseDateRange(*f.modified),
             "--modified");
  }
  if (f.time) SetField(rule.time_filter, f.time->empty() ? "" : ParseTimeRange(*f.time), "--time");
  if (f.min_free) rule.disk_free = f.min_free->empty() ? 0 : ParseMinFree(*f.min_free);
  if (f.source || f.target || f.keep_days) {
    throw FlagError("--source, --target and --keep-days belong to backup rules");
  }
}

void ApplyBackup(BackupRule& rule, const RuleFlags& f) {
  ApplySchedule(rule.schedule, f);
  ApplyEnable(rule.enable, f);
  if (f.desc) SetField(rule.desc, *f.desc, "--desc");
  if (f.source) SetField(rule.source, AbsolutePath(*f.source), "--source");
  if (f.target) SetField(rule.target, AbsolutePath(*f.target), "--target");
  if (f.keep_days) rule.keep_days = ParseDays(*f.keep_days);
  if (f.path || f.ext || f.older_than || f.size || f.modified || f.time || f.min_free) {
    throw FlagError("--path and the file conditions belong to cleanup rules");
  }
}

// A backup rule's refusal is reported only to the service's trace log:
// tell the common reasons here, before anything is sent.
void CheckBackupRule(const BackupRule& rule) {
  if (rule.desc[0] == '\0') throw FlagError("--desc: a backup rule needs a name");
  if (get_str_type(rule.desc, 0) != 0) {
    throw FlagError("--desc: a backup rule's name must not be a number");
  }
  if (gbk_last_sep(rule.desc, 1) != nullptr || std::string(rule.desc) == "." ||
      std::string(rule.desc) == "..") {
    throw FlagError("--desc: a backup rule's name must be a plain file name");
  }
  if (rule.source[0] == '\0' || !is_file_exist(rule.source)) {
    throw FlagError("--source: " + Utf8(rule.source) + " does not exist");
  }
  if ((sys_GetFileAttribute(rule.target) & KELPRA_ATTR_DIRECTORY) == 0) {
    throw FlagError("--target: " + Utf8(rule.target) + " is not a directory");
  }
}

void PrintRecordJson(const nlohmann::json& json) { std::printf("%s\n", json.dump(2).c_str()); }

// Prints a job's messages as they come: a bar for "n/m" items on a
// terminal, plain lines otherwise.
class JobPrinter {
 public:
  // last: the message that ends the job, after which the scheduler's own
  // messages follow and are not the job's.
  explicit JobPrinter(std::string last) : last_(std::move(last)) {}

  void Print(const std::string& gbk) {
    const std::string text = Utf8(gbk.c_str());
    std::lock_guard<std::mutex> hold(mutex_);
    if (ended_) return;
    // The scheduler yielding the worker to this job says so first.
    if (!started_ && text == kInterrupted) return;
    started_ = true;
    if (text == last_ || text == kInterrupted) ended_ = true;
    const auto progress = ParseProgress(text);
    if (tty_ && progress) {
      std::printf("\r\033[K%s %s", RenderBar(*progress, 50).c_str(), progress->item.c_str());
      bar_shown_ = true;
    } else {
      if (bar_shown_) std::printf("\r\033[K");
      bar_shown_ = false;
      std::printf("%s\n", text.c_str());
    }
    std::fflush(stdout);
  }
  void End() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (bar_shown_) std::printf("\n");
    bar_shown_ = false;
  }

 private:
  static constexpr char kInterrupted[] = "手动中断执行.";
  const std::string last_;
  const bool tty_ = isatty(STDOUT_FILENO) != 0;
  std::mutex mutex_;
  bool bar_shown_ = false;
  bool started_ = false;
  bool ended_ = false;
};

// Waits for job number `job` to end; the exit code tells its outcome.
int FollowJob(Session& session, JobPrinter& printer, int64_t job) {
  for (;;) {
    const nlohmann::json status =
        nlohmann::json::parse(session.client.Call(procedure::kStatus).Text(0));
    if (status["jobs_finished"].get<int64_t>() >= job) {
      session.client.Call(procedure::kFlush);  // every message of the job is out
      printer.End();
      for (const auto& outcome : status["outcomes"]) {
        if (outcome["job"].get<int64_t>() != job) continue;
        if (outcome["interrupted"].get<bool>()) return Fail("interrupted");
        if (outcome["failed"].get<bool>()) return Fail("finished with errors (see above)");
      }
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

int StartAndFollow(Session& session, const char* procedure, const std::vector<Bytes>& params,
                   const std::string& what, const std::string& last_message) {
  // Subscribed before the start, so that no message of the job is missed.
  JobPrinter printer(last_message);
  session.client.Subscribe([&printer](const std::string& text) { printer.Print(text); });
  const Reply reply = session.client.Call(procedure, params);
  int exit_code = 0;
  if (const int32_t result = reply.Int(0); result != VORNU_OK) {
    session.client.Call(procedure::kFlush);
    exit_code = Refused(what, result);
  } else {
    exit_code = FollowJob(session, printer, reply.Int(1));
  }
  session.client.Unsubscribe();  // before the printer goes
  return exit_code;
}

}  // namespace

int CmdStatus(const Connection& c) {
  return WithService(c, [&](Session& s) {
    const nlohmann::json status = nlohmann::json::parse(s.client.Call(procedure::kStatus).Text(0));
    if (c.json) {
      PrintRecordJson(status);
      return 0;
    }
    const std::string job = status["job"].get<std::string>();
    std::printf("service:  %s\n", status["paused"].get<bool>() ? "paused" : "active");
    std::printf("worker:   %s\n", !job.empty()                      ? (job + " in progress").c_str()
                                  : status["scheduler"].get<bool>() ? "scheduler running"
                                                                    : "idle");
    std::printf("rules:    %d cleanup, %d backup\n", status["clean_rules"].get<int>(),
                status["backup_rules"].get<int>());
    std::printf("watchers: %zu\n", status["watchers"].get<size_t>());
    return 0;
  });
}

int CmdList(const Connection& c) {
  return WithService(c, [&](Session& s) {
    const auto clean = FetchList<ClearRule>(s.client, "vornu_get_clear_list");
    const auto backup = FetchList<BackupRule>(s.client, "vornu_get_backup_list");
    if (c.json) {
      nlohmann::json rules = nlohmann::json::array();
      for (const auto& rule : clean) rules.push_back(ToJson(rule));
      for (const auto& rule : backup) rules.push_back(ToJson(rule));
      PrintRecordJson(rules);
      return 0;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& rule : clean) rows.push_back(TableRow(rule));
    for (const auto& rule : backup) rows.push_back(TableRow(rule));
    if (rows.empty()) {
      std::printf("no rules\n");
      return 0;
    }
    std::fputs(FormatTable(TableHeader(), rows).c_str(), stdout);
    return 0;
  });
}

int CmdShow(const Connection& c, int32_t id) {
  return WithService(c, [&](Session& s) {
    const Reply clean = s.client.Call("vornu_get_clear", {BytesOf(id)});
    nlohmann::json json;
    if (clean.Int(0) == VORNU_OK) {
      json = ToJson(clean.As<ClearRule>(1));
    } else {
      const Reply backup = s.client.Call("vornu_get_backup", {BytesOf(id)});
      if (backup.Int(0) != VORNU_OK) return Refused("rule " + std::to_string(id), backup.Int(0));
      json = ToJson(backup.As<BackupRule>(1));
    }
    if (c.json) {
      PrintRecordJson(json);
      return 0;
    }
    for (const auto& [key, value] : json.items()) {
      std::printf("%-12s %s\n", key.c_str(),
                  value.is_string() ? value.get<std::string>().c_str() : value.dump().c_str());
    }
    return 0;
  });
}

int CmdAddClean(const Connection& c, const RuleFlags& flags) {
  ClearRule rule{};
  rule.enable = 1;
  ApplyClean(rule, flags);  // bad flags are refused before anything is sent
  if (rule.path[0] == '\0') return Fail("add clean: --path is required");
  return WithService(c, [&](Session& s) {
    s.Listen();
    const Reply reply = s.client.Call("vornu_add_clear", {BytesOf(rule)});
    if (reply.Int(0) != VORNU_OK) return RefusedWithReasons(s, "add clean", reply.Int(0));
    std::printf("added cleanup rule %d\n", reply.As<ClearRule>(1).id);
    return 0;
  });
}

int CmdAddBackup(const Connection& c, const RuleFlags& flags) {
  BackupRule rule{};
  rule.enable = 1;
  ApplyBackup(rule, flags);
  CheckBackupRule(rule);
  return WithService(c, [&](Session& s) {
    s.Listen();
    const Reply reply = s.client.Call("vornu_add_backup", {BytesOf(rule)});
    if (reply.Int(0) != VORNU_OK) return RefusedWithReasons(s, "add backup", reply.Int(0));
    std::printf("added backup rule %d\n", reply.As<BackupRule>(1).id);
    return 0;
  });
}

int CmdUpdate(const Connection& c, int32_t id, const RuleFlags& flags) {
  return WithService(c, [&](Session& s) {
    s.Listen();
    const Reply clean = s.client.Call("vornu_get_clear", {BytesOf(id)});
    if (clean.Int(0) == VORNU_OK) {
      ClearRule rule = clean.As<ClearRule>(1);
      ApplyClean(rule, flags);
      const int32_t result = s.client.Call("vornu_update_clear", {BytesOf(rule)}).Int(0);
      if (result != VORNU_OK) return RefusedWithReasons(s, "update", result);
    } else {
      const Reply backup = s.client.Call("vornu_get_backup", {BytesOf(id)});
      if (backup.Int(0) != VORNU_OK) return Refused("update " + std::to_string(id), backup.Int(0));
      BackupRule rule = backup.As<BackupRule>(1);
      ApplyBackup(rule, flags);
      CheckBackupRule(rule);
      const int32_t result = s.client.Call("vornu_update_backup", {BytesOf(rule)}).Int(0);
      if (result != VORNU_OK) return RefusedWithReasons(s, "update", result);
    }
    std::printf("updated rule %d\n", id);
    return 0;
  });
}

int CmdRemove(const Connection& c, int32_t id) {
  return WithService(c, [&](Session& s) {
    const int32_t result = s.client.Call("vornu_del_rule", {BytesOf(id)}).Int(0);
    if (result != VORNU_OK) return Refused("rm " + std::to_string(id), result);
    std::printf("removed rule %d\n", id);
    return 0;
  });
}

int CmdEnable(const Connection& c, int32_t id, bool enable) {
  return WithService(c, [&](Session& s) {
    const int32_t flag = enable ? 1 : 0;
    const int32_t result = s.client.Call("vornu_enable_rule", {BytesOf(id), BytesOf(flag)}).Int(0);
    if (result != VORNU_OK)
      return Refused((enable ? "enable " : "disable ") + std::to_string(id), result);
    std::printf("%s rule %d\n", enable ? "enabled" : "disabled", id);
    return 0;
  });
}

int CmdRun(const Connection& c, int32_t id) {
  return WithService(c, [&](Session& s) {
    return StartAndFollow(s, procedure::kRun, {BytesOf(id)}, "run " + std::to_string(id),
                          "手动执行完成.");
  });
}

int CmdBackup(const Connection& c, const std::string& source, const std::string& archive) {
  const std::string source_gbk = Gbk(AbsolutePath(source), "SOURCE");
  const std::string archive_gbk = Gbk(AbsolutePath(archive), "ARCHIVE");
  return WithService(c, [&](Session& s) {
    return StartAndFollow(s, procedure::kBackup, {PathBlock(source_gbk), PathBlock(archive_gbk)},
                          "backup", "备份完成.");
  });
}

int CmdRestore(const Connection& c, const std::string& archive, const std::string& dir) {
  const std::string archive_gbk = Gbk(AbsolutePath(archive), "ARCHIVE");
  const std::string dir_gbk = Gbk(AbsolutePath(dir), "DIR");
  return WithService(c, [&](Session& s) {
    return StartAndFollow(s, procedure::kRestore, {PathBlock(archive_gbk), PathBlock(dir_gbk)},
                          "restore", "还原完成.");
  });
}

int CmdStop(const Connection& c) {
  return WithService(c, [&](Session& s) {
    s.client.Call(procedure::kStop);
    std::printf("stopped what was running\n");
    return 0;
  });
}

int CmdPause(const Connection& c, bool pause) {
  return WithService(c, [&](Session& s) {
    s.client.Call(pause ? procedure::kPause : procedure::kResume);
    std::printf("%s\n", pause ? "scheduling paused" : "scheduling resumed");
    return 0;
  });
}

std::atomic<bool> g_watch_stop{false};

int CmdWatch(const Connection& c) {
  return WithService(c, [&](Session& s) {
    std::mutex print_mutex;
    s.client.Subscribe([&](const std::string& gbk) {
      std::lock_guard<std::mutex> hold(print_mutex);
      std::printf("%s %s\n", Timestamp().c_str(), Utf8(gbk.c_str()).c_str());
      std::fflush(stdout);
    });
    std::signal(SIGINT, [](int) { g_watch_stop.store(true); });
    std::signal(SIGTERM, [](int) { g_watch_stop.store(true); });
    // The service going away ends the watch too.
    while (!g_watch_stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      try {
        s.client.Call(procedure::kStatus);
      } catch (const RemoteError&) {
        std::fprintf(stderr, "vornu: the service went away\n");
        return kExitUnreachable;
      }
    }
    return 0;
  });
}

}  // namespace vornu::cli
