/*
 * Carries out the client side of each command: it opens a session with the service, calls remote
 * procedures, and turns replies into text, JSON and an exit code. WithService wraps every command
 * body, so a lost connection or a bad flag ends in its own exit code. Run, backup and restore go
 * through StartAndFollow, where events reach a JobFollower while FollowJob waits, asks the
 * service's own record as a second source, and passes on Ctrl-C. Adding and updating send a rule
 * together with its extension; a dry run sends the same parameters to a plan procedure instead.
 */
#include "client_commands.h"
#include "client_session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "console.h"
#include "event_view.h"
#include "exit_codes.h"
#include "host_system.h"
#include "kelpra.h"
#include "plan_view.h"
#include "remote_api.h"
#include "remote_client.h"
#include "rule_build.h"
#include "rule_flags.h"
#include "rule_view.h"
#include "service.h"
#include "vornu.h"
#include "vornu_ext.h"

namespace vornu::cli {

namespace {

namespace fs = std::filesystem;

// A refusal by the service and a job that failed share one exit code.
constexpr int kExitRefused = kExitFailed;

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

// Returns the exit code so that a caller can report and leave in one statement.
int Refused(const std::string& what, int32_t code) {
  Err("vornu: %s: %s (code %d)\n", what.c_str(), CodeText(code).c_str(), code);
  return kExitRefused;
}

// A plan walks its whole tree before it answers.
constexpr uint32_t kPlanTimeoutMs = 30 * 60 * 1000;

// Asks the service for a plan and shows it. A plan of a rule sent along
// listens for the reasons of a refusal (the rule checks').
int ShowPlan(Session& session, const Connection& c, const char* procedure,
             const std::vector<Bytes>& params, const std::string& what, bool listen);

// Prints one line for each reason collected since Listen, or the general text for the code when
// none arrived. The session must have been listening before the call that was refused.
int RefusedWithReasons(Session& session, const std::string& what, int32_t code) {
  const std::vector<std::string> reasons = session.Reasons();
  if (reasons.empty()) return Refused(what, code);
  for (const std::string& reason : reasons) {
    Err("vornu: %s: %s (code %d)\n", what.c_str(), reason.c_str(), code);
  }
  return kExitRefused;
}

// The session is made inside the try, so failing to connect is reported like a connection lost
// later. A FlagError is caught only when body throws it; commands that apply flags before calling
// this leave it to their own caller.
template <typename F>
int WithService(const Connection& c, F body) {
  try {
    Session session(c);
    return body(session);
  } catch (const RemoteError& error) {
    Err("vornu: %s\n", error.what());
    return kExitUnreachable;
  } catch (const FlagError& error) {
    Err("vornu: %s\n", error.what());
    return kExitUsage;
  }
}

// Value 0 of the reply is the count and the records follow it: with a count of 3 they are values
// 1, 2 and 3. A count of zero or less gives an empty list.
template <typename Record>
std::vector<Record> FetchList(RemoteClient& client, const char* procedure) {
  const Reply reply = client.Call(procedure);
  const int32_t count = reply.Int(0);
  std::vector<Record> records;
  for (int32_t i = 0; i < count; ++i)
    records.push_back(reply.As<Record>(1 + static_cast<size_t>(i)));
  return records;
}

// Adds rule id's extension, as the service keeps it, to its JSON and row;
// a row (vornu list) also gets the rule's last run.
void ShowExtension(Session& session, int32_t id, bool backup, uint32_t disk_free,
                   nlohmann::json* json, std::vector<std::string>* row) {
  // When the service has no extension to give, for instance because the rule was removed since it
  // was listed, json and row stay as they are. Either the row or its last run may be left out by
  // passing nullptr.
  const Reply reply = session.client.Call("vornux_get_rule_ext", {BytesOf(id)});
  if (reply.Int(0) != VORNU_OK) return;
  const VornuxRuleExt ext = reply.As<VornuxRuleExt>(1);
  AddExtension(ext, Utf8(reply.Text(2).c_str()), backup, disk_free, json, row);
  if (row != nullptr) AddLastRun(ext, json, row);
}

// The parameters of the *_ext procedures: the globs, the record, the extension.
template <typename Record>
std::vector<Bytes> WithExt(const Record& rule, const VornuxRuleExt& ext,
                           const std::string& excludes) {
  // size() + 1 sends the terminator along with the globs. The record must stay at index 1, where
  // the service's path check looks for its paths.
  return {Bytes(excludes.c_str(), excludes.size() + 1), BytesOf(rule), BytesOf(ext)};
}

void PrintRecordJson(const nlohmann::json& json) { WriteUtf8(stdout, json.dump(2) + "\n"); }

// Set by the signal handler and polled by the waiting loops, which do the real work of stopping.
std::atomic<bool> g_interrupt{false};

// Only stores a flag, because printing, locking or a remote call is not allowed in a signal
// handler.
void OnInterrupt(int) { g_interrupt.store(true); }

// Follows one job by its events: prints its messages (a bar for progress on
// a terminal, every item with -v, one JSON object per event with --json) and
// tells how it ended. Events of other jobs, and those before the job's
// number is known, are held back or dropped by their job serial.
class JobFollower {
 public:
  // Keeps a reference to c, so the connection settings must outlive the follower.
  JobFollower(const Connection& c, JobKind kind) : c_(c), kind_(kind) {}

  // While job_ is 0 the number is not known yet, so events are kept in order of arrival instead of
  // being judged. The event's thread and the waiting one meet at mutex_.
  void OnEvent(const VornuxEvent& event) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (job_ == 0) {
      early_.push_back(event);
      return;
    }
    Show(event);
  }
  // The job to follow; shows what came for it before.
  void SetJob(uint32_t job) {
    // The lock is held through the replay, so an event arriving now cannot be shown ahead of older
    // ones. The replay may already contain the job's end, when the job was very short.
    std::lock_guard<std::mutex> hold(mutex_);
    job_ = job;
    for (const VornuxEvent& event : early_) Show(event);
    early_.clear();
  }
  // The job's summary once its end came; waits at most `timeout` for it.
  std::optional<VornuxSummary> WaitEnd(std::chrono::milliseconds timeout) {
    // The condition is tested before waiting, so an end already seen in the replay returns at
    // once. A timeout gives nullopt and leaves the follower usable for another wait.
    std::unique_lock<std::mutex> hold(mutex_);
    ended_.wait_for(hold, timeout, [this] { return summary_.has_value(); });
    return summary_;
  }
  // Clears the bar first, so the summary does not land on the same terminal line. With --json no
  // summary line is added, which keeps the output to JSON objects.
  void End(const VornuxSummary& summary) {
    std::lock_guard<std::mutex> hold(mutex_);
    ClearBar();
    if (!c_.json) Out("%s\n", SummaryLine(summary, kind_).c_str());
    std::fflush(stdout);
  }

 private:
  // Needs mutex_ held by the caller.
  void Show(const VornuxEvent& event) {
    // Drops other jobs' events held back before the number was known, and any that come after the
    // end.
    if (event.job != job_ || ended_job_) return;
    // Counted before the choice of output, since the progress bar needs the sum whether or not
    // items are printed.
    if (event.kind == VORNUX_KIND_ITEM_DONE) bytes_done_ += event.bytes;
    if (event.msg_id == VORNUX_MSG_JOB_END) {
      ended_job_ = true;
      summary_ = event.summary;
      // Wakes WaitEnd, which can go on only after the caller of Show lets go of mutex_.
      ended_.notify_all();
    }
    if (c_.json) {
      WriteUtf8(stdout, EventJson(event, IsoNow()).dump() + "\n");
    } else if (event.kind == VORNUX_KIND_PROGRESS && event.total > 0 && tty_) {
      // Returns to the first column and erases the line, with no newline, so that each bar
      // overwrites the one before.
      Out("\r\033[K%s %s", ProgressBar(event, bytes_done_, 50).c_str(), Utf8(event.path).c_str());
      bar_shown_ = true;
    } else if (event.kind == VORNUX_KIND_ITEM_DONE) {
      // Without -v a finished item prints nothing, but it stays in this branch and is not shown as
      // a message.
      if (c_.verbose) Line(ItemLine(event));
    } else if (HasMessageText(event)) {
      Line(ShownText(event));
    }
    // Bars have no newline and a pipe is buffered by blocks; without the flush both would show
    // late.
    std::fflush(stdout);
  }
  void Line(const std::string& text) {
    ClearBar();
    Out("%s\n", text.c_str());
  }
  // Does nothing unless a bar is on the screen, so output to a file gets no escape sequences.
  void ClearBar() {
    if (bar_shown_) Out("\r\033[K");
    bar_shown_ = false;
  }

  const Connection& c_;
  const JobKind kind_;
  // Decided once; without a terminal, progress events go on to the message branch instead of
  // drawing a bar.
  const bool tty_ = TerminalEscapes(stdout);
  // Guards the members below, which the event callback and the waiting thread both use.
  std::mutex mutex_;
  std::condition_variable ended_;
  // Events that came before SetJob, emptied by it.
  std::vector<VornuxEvent> early_;
  uint32_t job_ = 0;
  uint64_t bytes_done_ = 0;
  bool bar_shown_ = false;
  bool ended_job_ = false;
  std::optional<VornuxSummary> summary_;
};

// The summary the service kept for the job, once it has ended: the events
// may be lost on the way (a full queue), the service's record is not.
std::optional<VornuxSummary> RecordedOutcome(Session& session, uint32_t job) {
  // nullopt means that the service lists no outcome for this job, which is the normal answer while
  // it still runs.
  const nlohmann::json status =
      nlohmann::json::parse(session.client.Call(procedure::kStatus).Text(0));
  for (const auto& outcome : status["outcomes"]) {
    if (outcome["job"].get<uint32_t>() != job) continue;
    const nlohmann::json& s = outcome["summary"];
    VornuxSummary summary{};
    const std::string name = s["outcome"].get<std::string>();
    // The status gives the outcome as a name, so the values are tried in turn until OutcomeName
    // yields the same one.
    for (uint32_t o = VORNUX_OUTCOME_DONE; o <= VORNUX_OUTCOME_INTERRUPTED; ++o) {
      if (OutcomeName(o) == name) summary.outcome = o;
    }
    summary.files_deleted = s["files_deleted"].get<uint64_t>();
    summary.dirs_deleted = s["dirs_deleted"].get<uint64_t>();
    summary.bytes_freed = s["bytes_freed"].get<uint64_t>();
    summary.items_archived = s["items_archived"].get<uint64_t>();
    summary.bytes_archived = s["bytes_archived"].get<uint64_t>();
    summary.items_skipped = s["items_skipped"].get<uint64_t>();
    summary.items_failed = s["items_failed"].get<uint64_t>();
    summary.duration_ms = s["duration_ms"].get<uint64_t>();
    return summary;
  }
  return std::nullopt;
}

// Waits for job `job` to end; a first Ctrl-C asks the service to stop it.
// The exit code tells the outcome.
int FollowJob(Session& session, JobFollower& follower, uint32_t job) {
  // g_interrupt stays set after the first Ctrl-C; this keeps the stop from being sent again on
  // each round.
  bool stop_asked = false;
  for (;;) {
    // Also sets the pace of the loop: a Ctrl-C after 120 ms is acted on when this wait ends, at
    // 500 ms at the latest.
    std::optional<VornuxSummary> summary = follower.WaitEnd(std::chrono::milliseconds(500));
    if (g_interrupt.load() && !stop_asked) {
      // Asks for the stop but goes on waiting, since the exit code comes from how the job really
      // ended.
      session.client.Call(procedure::kStop);
      stop_asked = true;
    }
    // Asked only when no end event came within the wait, so a lost event delays the result but
    // does not hang the command.
    if (!summary) summary = RecordedOutcome(session, job);
    if (!summary) continue;
    session.client.Call(procedure::kFlush);  // every event of the job is out
    follower.End(*summary);
    return OutcomeExitCode(summary->outcome);
  }
}

// The order matters: subscribe, install the signal handlers, start, then name the job to the
// follower. Events that arrive between the start and SetJob are held by the follower and shown
// once the number is known.
int StartAndFollow(Session& session, const Connection& c, JobKind kind, const char* procedure,
                   const std::vector<Bytes>& params, const std::string& what) {
  // Subscribed before the start, so that no event of the job is missed.
  JobFollower follower(c, kind);
  session.client.SubscribeEvents([&follower](const VornuxEvent& e) { follower.OnEvent(e); });
  // Cleared before the handlers are set, so an interrupt from now on counts and an earlier one
  // does not.
  g_interrupt.store(false);
  // From here on Ctrl-C no longer ends the process, which would leave the job running unwatched in
  // the service.
  std::signal(SIGINT, &OnInterrupt);
  std::signal(SIGTERM, &OnInterrupt);
  const Reply reply = session.client.Call(procedure, params);
  int exit_code = 0;
  // Value 0 is the result; value 1, the job's number, is read only when the start succeeded.
  if (const int32_t result = reply.Int(0); result != VORNU_OK) {
    session.client.Call(procedure::kFlush);
    exit_code = Refused(what, result);
  } else {
    const auto job = static_cast<uint32_t>(reply.Int(1));
    follower.SetJob(job);
    exit_code = FollowJob(session, follower, job);
  }
  session.client.Unsubscribe();  // before the follower goes
  return exit_code;
}

int ShowPlan(Session& session, const Connection& c, const char* procedure,
             const std::vector<Bytes>& params, const std::string& what, bool listen) {
  // Must come before the call, because the reasons are sent while the service checks the rule.
  if (listen) session.Listen();
  // Set before the call it is meant for; a plan of a large tree may take up to 30 minutes.
  tromvel_set_call_timeout(kPlanTimeoutMs);
  const Plan plan = ParsePlanReply(session.client.Call(procedure, params));
  if (plan.result != VORNU_OK) {
    return listen ? RefusedWithReasons(session, what, plan.result) : Refused(what, plan.result);
  }
  if (c.json) {
    PrintRecordJson(PlanJson(plan));
  } else {
    WriteText(stdout, PlanText(plan, what));
  }
  return kExitDone;
}

}  // namespace

// A stored rule is named by its id alone, so there is no new rule to check and no reasons to
// listen for.
int CmdPlan(const Connection& c, int32_t id) {
  return WithService(c, [&](Session& s) {
    return ShowPlan(s, c, "vornux_plan", {BytesOf(id)}, "rule " + std::to_string(id), false);
  });
}

// With --json the service's status is passed on as it came; the text form picks fields from it.
int CmdStatus(const Connection& c) {
  return WithService(c, [&](Session& s) {
    const nlohmann::json status = nlohmann::json::parse(s.client.Call(procedure::kStatus).Text(0));
    if (c.json) {
      PrintRecordJson(status);
      return 0;
    }
    const std::string job = status["job"].get<std::string>();
    Out("service:  %s\n", status["paused"].get<bool>() ? "paused" : "active");
    // A job in progress takes precedence over the scheduler's state. The joined string is a
    // temporary that lives until the whole call to Out is done, so its c_str() holds long enough.
    Out("worker:   %s\n", !job.empty()                      ? (job + " in progress").c_str()
                          : status["scheduler"].get<bool>() ? "scheduler running"
                                                            : "idle");
    Out("rules:    %d cleanup, %d backup\n", status["clean_rules"].get<int>(),
        status["backup_rules"].get<int>());
    Out("watchers: %zu\n", status["watchers"].get<size_t>());
    for (const auto& rule : status["rules"]) {
      // last_run is null for a rule that has not run, and reading null as a string would throw.
      const std::string last =
          rule["last_run"].is_null()
              ? "not run yet"
              : rule["last_run"].get<std::string>() + " " + rule["last_outcome"].get<std::string>();
      Out("rule %-4d %-7s last %s, next %s\n", rule["id"].get<int>(),
          rule["kind"].get<std::string>().c_str(), last.c_str(),
          rule["next"].get<std::string>().c_str());
    }
    return 0;
  });
}

// Cleanup rules come first, then backup rules, with one more call for each rule to fetch its
// extension. The JSON array and the table rows are built side by side from the same records.
int CmdList(const Connection& c) {
  return WithService(c, [&](Session& s) {
    const auto clean = FetchList<ClearRule>(s.client, "vornu_get_clear_list");
    const auto backup = FetchList<BackupRule>(s.client, "vornu_get_backup_list");
    nlohmann::json rules = nlohmann::json::array();
    std::vector<std::vector<std::string>> rows;
    for (const auto& rule : clean) {
      rules.push_back(ToJson(rule));
      rows.push_back(TableRow(rule));
      // back() is the pair of elements just added, so this must follow both push_backs directly.
      ShowExtension(s, rule.id, false, rule.disk_free, &rules.back(), &rows.back());
    }
    for (const auto& rule : backup) {
      rules.push_back(ToJson(rule));
      rows.push_back(TableRow(rule));
      // A backup rule has no free-space limit of its own to show, hence the 0.
      ShowExtension(s, rule.id, true, 0, &rules.back(), &rows.back());
    }
    // Tested before the empty case, so that a script gets an empty array and not the words "no
    // rules".
    if (c.json) {
      PrintRecordJson(rules);
      return 0;
    }
    if (rows.empty()) {
      Out("no rules\n");
      return 0;
    }
    std::vector<std::string> header = TableHeader();
    // Heads the column that ShowExtension adds to each row.
    header.push_back("LAST RUN");
    WriteText(stdout, FormatTable(header, rows));
    return 0;
  });
}

// The id alone does not tell the kind of rule, so it is tried as a cleanup rule first and as a
// backup rule after that. If both fail, the second answer's code is reported.
int CmdShow(const Connection& c, int32_t id) {
  return WithService(c, [&](Session& s) {
    const Reply clean = s.client.Call("vornu_get_clear", {BytesOf(id)});
    nlohmann::json json;
    if (clean.Int(0) == VORNU_OK) {
      const ClearRule rule = clean.As<ClearRule>(1);
      json = ToJson(rule);
      // No row is passed, so the extension's fields are added but not the last run.
      ShowExtension(s, id, false, rule.disk_free, &json, nullptr);
    } else {
      const Reply backup = s.client.Call("vornu_get_backup", {BytesOf(id)});
      if (backup.Int(0) != VORNU_OK) return Refused("rule " + std::to_string(id), backup.Int(0));
      json = ToJson(backup.As<BackupRule>(1));
      ShowExtension(s, id, true, 0, &json, nullptr);
    }
    if (c.json) {
      PrintRecordJson(json);
      return 0;
    }
    for (const auto& [key, value] : json.items()) {
      // dump() would put quotes around a string, so strings are printed directly and only other
      // values are dumped.
      Out("%-12s %s\n", key.c_str(),
          value.is_string() ? value.get<std::string>().c_str() : value.dump().c_str());
    }
    return 0;
  });
}

// Builds the whole rule locally from zeroed fields, then either plans it or adds it. Both calls
// get the same parameters, so a dry run judges exactly the rule that would be stored.
int CmdAddClean(const Connection& c, const RuleFlags& flags) {
  ClearRule rule{};
  rule.enable = 1;
  ApplyClean(rule, flags);  // bad flags are refused before anything is sent
  // Tested after the flags are applied, as they are the only source of the path.
  if (rule.path[0] == '\0') {
    Err("vornu: add clean: --path is required\n");
    return kExitUsage;
  }
  VornuxRuleExt ext = DefaultExt(false);
  std::string excludes;
  ApplyExt(ext, &excludes, flags, false, UpperFreeMark(flags.min_free));
  if (flags.dry_run) {
    return WithService(c, [&](Session& s) {
      return ShowPlan(s, c, "vornux_plan_clear", WithExt(rule, ext, excludes), "the new rule",
                      true);
    });
  }
  return WithService(c, [&](Session& s) {
    s.Listen();
    const Reply reply = s.client.Call("vornux_add_clear_ext", WithExt(rule, ext, excludes));
    if (reply.Int(0) != VORNU_OK) return RefusedWithReasons(s, "add clean", reply.Int(0));
    // The service sends back the record it stored; its id is the one to print, since the local
    // rule never had one.
    const ClearRule added = reply.As<ClearRule>(1);
    if (c.json) {
      PrintRecordJson(ToJson(added));  // as show --json prints it
    } else {
      Out("added cleanup rule %d\n", added.id);
    }
    return 0;
  });
}

// Follows the steps of CmdAddClean, with CheckBackupRule run on the finished record before
// anything is sent.
int CmdAddBackup(const Connection& c, const RuleFlags& flags) {
  BackupRule rule{};
  rule.enable = 1;
  ApplyBackup(rule, flags);
  CheckBackupRule(rule);
  VornuxRuleExt ext = DefaultExt(true);
  std::string excludes;
  // The upper free-space mark belongs to cleanup rules only, so none is passed.
  ApplyExt(ext, &excludes, flags, true, std::nullopt);
  if (flags.dry_run) {
    return WithService(c, [&](Session& s) {
      return ShowPlan(s, c, "vornux_plan_backup", WithExt(rule, ext, excludes), "the new rule",
                      true);
    });
  }
  return WithService(c, [&](Session& s) {
    s.Listen();
    const Reply reply = s.client.Call("vornux_add_backup_ext", WithExt(rule, ext, excludes));
    if (reply.Int(0) != VORNU_OK) return RefusedWithReasons(s, "add backup", reply.Int(0));
    const BackupRule added = reply.As<BackupRule>(1);
    if (c.json) {
      PrintRecordJson(ToJson(added));
    } else {
      Out("added backup rule %d\n", added.id);
    }
    return 0;
  });
}

// Fetches the rule and its extension, lays the flags over them and sends both back whole, so that
// fields without a flag keep their values. The extension is asked for first, and a failure there
// ends the command before the kind of rule matters.
int CmdUpdate(const Connection& c, int32_t id, const RuleFlags& flags) {
  return WithService(c, [&](Session& s) {
    s.Listen();
    const Reply found = s.client.Call("vornux_get_rule_ext", {BytesOf(id)});
    if (found.Int(0) != VORNU_OK) return Refused("update " + std::to_string(id), found.Int(0));
    VornuxRuleExt ext = found.As<VornuxRuleExt>(1);
    // States the size of the structure as this client sends it, whatever the fetched copy held.
    ext.size = sizeof ext;
    // Kept in the bytes the service sent, since they go back to it; ShowExtension converts them to
    // UTF-8 only for display.
    std::string excludes = found.Text(2);
    const Reply clean = s.client.Call("vornu_get_clear", {BytesOf(id)});
    int32_t result = VORNU_OK;
    if (clean.Int(0) == VORNU_OK) {
      ClearRule rule = clean.As<ClearRule>(1);
      ApplyClean(rule, flags);
      ApplyExt(ext, &excludes, flags, false, UpperFreeMark(flags.min_free));
      result = s.client.Call("vornux_update_clear_ext", WithExt(rule, ext, excludes)).Int(0);
    } else {
      const Reply backup = s.client.Call("vornu_get_backup", {BytesOf(id)});
      if (backup.Int(0) != VORNU_OK) return Refused("update " + std::to_string(id), backup.Int(0));
      BackupRule rule = backup.As<BackupRule>(1);
      ApplyBackup(rule, flags);
      // Checks the merged record, as a new flag may clash with a field the rule already had.
      CheckBackupRule(rule);
      ApplyExt(ext, &excludes, flags, true, std::nullopt);
      result = s.client.Call("vornux_update_backup_ext", WithExt(rule, ext, excludes)).Int(0);
    }
    if (result != VORNU_OK) return RefusedWithReasons(s, "update", result);
    Out("updated rule %d\n", id);
    return 0;
  });
}

int CmdRemove(const Connection& c, int32_t id) {
  return WithService(c, [&](Session& s) {
    const int32_t result = s.client.Call("vornu_del_rule", {BytesOf(id)}).Int(0);
    if (result != VORNU_OK) return Refused("rm " + std::to_string(id), result);
    Out("removed rule %d\n", id);
    return 0;
  });
}

int CmdEnable(const Connection& c, int32_t id, bool enable) {
  return WithService(c, [&](Session& s) {
    // The procedure takes a 32-bit number, so the bool is widened before its bytes are sent.
    const int32_t flag = enable ? 1 : 0;
    const int32_t result = s.client.Call("vornu_enable_rule", {BytesOf(id), BytesOf(flag)}).Int(0);
    if (result != VORNU_OK)
      return Refused((enable ? "enable " : "disable ") + std::to_string(id), result);
    Out("%s rule %d\n", enable ? "enabled" : "disabled", id);
    return 0;
  });
}

int CmdRun(const Connection& c, int32_t id) {
  return WithService(c, [&](Session& s) {
    return StartAndFollow(s, c, JobKind::kRun, procedure::kRun, {BytesOf(id)},
                          "run " + std::to_string(id));
  });
}

// Relative paths are completed here because the service resolves nothing against this process's
// directory. The conversion to GBK also comes first, so a path it rejects is reported without a
// connection being opened.
int CmdBackup(const Connection& c, const std::string& source, const std::string& archive) {
  const std::string source_gbk = Gbk(AbsolutePath(source), "SOURCE");
  const std::string archive_gbk = Gbk(AbsolutePath(archive), "ARCHIVE");
  return WithService(c, [&](Session& s) {
    return StartAndFollow(s, c, JobKind::kBackup, procedure::kBackup,
                          {PathBlock(source_gbk), PathBlock(archive_gbk)}, "backup");
  });
}

// Prepares its paths as CmdBackup does, with the archive as the first parameter and the target
// directory as the second.
int CmdRestore(const Connection& c, const std::string& archive, const std::string& dir) {
  const std::string archive_gbk = Gbk(AbsolutePath(archive), "ARCHIVE");
  const std::string dir_gbk = Gbk(AbsolutePath(dir), "DIR");
  return WithService(c, [&](Session& s) {
    return StartAndFollow(s, c, JobKind::kRestore, procedure::kRestore,
                          {PathBlock(archive_gbk), PathBlock(dir_gbk)}, "restore");
  });
}

// Names no job, so it applies to whatever the service is running, including a job another client
// started.
int CmdStop(const Connection& c) {
  return WithService(c, [&](Session& s) {
    s.client.Call(procedure::kStop);
    Out("stopped what was running\n");
    return 0;
  });
}

int CmdPause(const Connection& c, bool pause) {
  return WithService(c, [&](Session& s) {
    s.client.Call(pause ? procedure::kPause : procedure::kResume);
    Out("%s\n", pause ? "scheduling paused" : "scheduling resumed");
    return 0;
  });
}

// Shows events of every job until Ctrl-C or the loss of the service. Unlike JobFollower it filters
// nothing by job, and its text form prints only events that carry a message, each with the time it
// was shown.
int CmdWatch(const Connection& c) {
  return WithService(c, [&](Session& s) {
    // Keeps the lines of two events from mixing if callbacks overlap.
    std::mutex print_mutex;
    s.client.SubscribeEvents([&](const VornuxEvent& event) {
      std::lock_guard<std::mutex> hold(print_mutex);
      if (c.json) {
        WriteUtf8(stdout, EventJson(event, IsoNow()).dump() + "\n");
      } else if (HasMessageText(event)) {
        Out("%s %s\n", Timestamp().c_str(), ShownText(event).c_str());
      }
      std::fflush(stdout);
    });
    g_interrupt.store(false);
    std::signal(SIGINT, &OnInterrupt);
    std::signal(SIGTERM, &OnInterrupt);
    // The service going away ends the watch too.
    while (!g_interrupt.load()) {
      // Ctrl-C is noticed at the end of this pause, so leaving can take about half a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      try {
        // The answer is not used; the call only shows that the service is still there, as silence
        // on the event side could also mean that nothing happens.
        s.client.Call(procedure::kStatus);
      } catch (const RemoteError&) {
        Err("vornu: the service went away\n");
        return kExitUnreachable;
      }
    }
    // The callback refers to print_mutex and c, so it must be detached before this body returns.
    s.client.Unsubscribe();
    return 0;
  });
}

}  // namespace vornu::cli
