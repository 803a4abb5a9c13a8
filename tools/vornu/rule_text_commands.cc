// vornu export and vornu apply: the service's rules as text, and text made
// the service's rules, through the same remote procedures (and so the same
// checks and rights) as the command's flags.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "client_commands.h"
#include "client_session.h"
#include "console.h"
#include "exit_codes.h"
#include "rule_build.h"
#include "rule_flags.h"
#include "rules_apply.h"
#include "rules_text.h"

namespace vornu::cli {

namespace {

namespace fs = std::filesystem;

// The reply holds a count and then that many records, hence the index 1 + i. As checks the
// presence and size of each one, so a reply shorter than its count ends in RemoteError, not in a
// partial list. A count of 0 or less gives an empty list.
template <typename Record>
std::vector<Record> FetchRecords(RemoteClient& client, const char* procedure) {
  const Reply reply = client.Call(procedure);
  std::vector<Record> records;
  for (int32_t i = 0; i < reply.Int(0); ++i) {
    records.push_back(reply.As<Record>(1 + static_cast<size_t>(i)));
  }
  return records;
}

template <typename Record>
std::vector<Bytes> RecordWithExt(const Record& rule, const TextRule& text) {
  // The exclude list goes with its closing zero, so an empty list is sent as one zero byte; an
  // empty Bytes would go out as a null parameter.
  return {Bytes(text.excludes.c_str(), text.excludes.size() + 1), BytesOf(rule), BytesOf(text.ext)};
}

// Carries out the rule store's operations as remote calls. It keeps a reference to the session,
// which must outlive it.
class RemoteRules : public RuleStoreAccess {
 public:
  explicit RemoteRules(Session& session) : session_(session) {}

  std::vector<TextRule> Stored() override {
    // The two lists and the extensions come from separate calls, so a change made on the service
    // in between can show in one and not in another.
    return StoredAsText(FetchRecords<ClearRule>(session_.client, "vornu_get_clear_list"),
                        FetchRecords<BackupRule>(session_.client, "vornu_get_backup_list"),
                        [this](TextRule& rule) { AddExt(rule); });
  }
  int32_t Add(TextRule& rule) override {
    const Reply reply =
        rule.backup
            ? session_.client.Call("vornux_add_backup_ext", RecordWithExt(rule.archive, rule))
            : session_.client.Call("vornux_add_clear_ext", RecordWithExt(rule.clean, rule));
    return reply.Int(0);
  }
  int32_t Update(const TextRule& rule) override {
    const Reply reply =
        rule.backup
            ? session_.client.Call("vornux_update_backup_ext", RecordWithExt(rule.archive, rule))
            : session_.client.Call("vornux_update_clear_ext", RecordWithExt(rule.clean, rule));
    return reply.Int(0);
  }
  int32_t Remove(int32_t id) override {
    return session_.client.Call("vornu_del_rule", {BytesOf(id)}).Int(0);
  }
  std::vector<std::string> Reasons() override { return session_.Reasons(); }

 private:
  void AddExt(TextRule& rule) {
    const int32_t id = rule.backup ? rule.archive.id : rule.clean.id;
    const Reply reply = session_.client.Call("vornux_get_rule_ext", {BytesOf(id)});
    // A negative first value leaves ext and excludes as they were. The further values are read
    // only otherwise, since As and Text throw when they are missing.
    if (reply.Int(0) >= 0) {
      rule.ext = reply.As<VornuxRuleExt>(1);
      rule.excludes = reply.Text(2);
    }
  }

  Session& session_;
};

// Written beside the file and renamed over it: a reader sees the old text
// or the new one.
void WriteWhole(const std::string& path, const std::string& text) {
  const fs::path target = fs::absolute(path);
  // The temporary file lies in the target's own directory, since a rename replaces a file in one
  // step only within one file system.
  const fs::path temporary = target.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed before the test, because a full disk may show only when buffered text is written.
    // The block closes the file before the rename.
    out.flush();
    if (!out) throw std::runtime_error(temporary.string() + ": cannot be written");
  }
  fs::rename(temporary, target);
}

// Opens the session, then runs body on it. A RemoteError from connecting or from a call inside
// body ends in kExitUnreachable; other exceptions pass through to the caller.
template <typename F>
int WithRules(const Connection& c, F body) {
  try {
    Session session(c);
    RemoteRules store(session);
    return body(session, store);
  } catch (const RemoteError& error) {
    Err("vornu: %s\n", error.what());
    return kExitUnreachable;
  }
}

}  // namespace

int CmdExport(const Connection& c, const std::string& output) {
  return WithRules(c, [&](Session&, RemoteRules& store) {
    // The text is complete before any output is opened, so a failed fetch leaves an existing file
    // as it was.
    const std::string text = FormatRulesText(StoredRules(store));
    if (output.empty() || output == "-") {
      WriteText(stdout, text);
    } else {
      WriteWhole(output, text);
    }
    return kExitDone;
  });
}

int CmdApply(const Connection& c, const std::string& path, bool dry_run) {
  std::vector<TextRule> wanted;
  try {
    wanted = ReadRules(path);  // a malformed file changes nothing
    // The module tells a backup rule's refusal only to its trace log: the
    // common reasons are told here, before any change.
    for (const TextRule& rule : wanted) {
      try {
        if (rule.backup) CheckBackupRule(rule.archive);
      } catch (const FlagError& error) {
        // Thrown anew as RulesTextError so that the outer handler reports it like a malformed
        // file, with rule.where in front to show which rule is meant.
        throw RulesTextError(rule.where + ": " + error.what());
      }
    }
  } catch (const RulesTextError& error) {
    Err("vornu: %s\n", error.what());
    return kExitUsage;
  }
  return WithRules(c, [&](Session& session, RemoteRules& store) {
    session.Listen();
    std::vector<ApplyStep> steps = PlanApply(wanted, store.Stored());
    // Printed before the dry-run test, so both modes show the same steps; a dry run stops before
    // RunSteps and still counts as done, as does an empty plan.
    WriteText(stdout, DescribeSteps(steps));
    if (dry_run || steps.empty()) return kExitDone;
    // An empty text means success; anything else is the message to show.
    const std::string refused = RunSteps(store, steps);
    if (!refused.empty()) {
      Err("vornu: %s\n", refused.c_str());
      return kExitFailed;
    }
    Out("applied %zu change%s\n", steps.size(), steps.size() == 1 ? "" : "s");
    return kExitDone;
  });
}

}  // namespace vornu::cli
