/*
 * Decides, call by call, whether a remote peer may run a procedure. Install registers DecideThunk
 * with the policy object as its context, and Decide then works from privilege through the
 * read-only set and the peer's groups to the paths, which PathsAllowed cuts out of the raw
 * parameters by the PathProcedures table. ReadAccessConfig builds a configuration and Replace
 * swaps it in whole, under the mutex that the group and path tests also take, so it can change
 * while calls are being judged.
 */
#include "access_policy.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

#include "host_system.h"
#include "remote_api.h"
#include "rule_view.h"
#include "vornu.h"

namespace vornu::cli {

namespace {

namespace fs = std::filesystem;

// What any admitted peer may call: nothing here changes a rule or runs a job.
// A plan of a stored rule is read-only; a plan of a rule the peer sends
// lists a directory the peer names, so it is judged as an add is.
const std::set<std::string_view> kReadProcedures = {
    "vornu_get_cfg",    "vornu_is_run",          "vornu_get_clear",  "vornu_get_clear_list",
    "vornu_get_backup", "vornu_get_backup_list", "vornu_regist_msg", "vornux_regist_event",
    "vornux_plan",      "vornux_get_rule_ext",   "vornu_svc_status", "vornu_svc_flush",
};

// Path-carrying procedures: where each path lies in which parameter.
struct PathField {
  // Index of the call's parameter, counted from 0.
  uint32_t param;
  size_t offset;
  // Full width of the field in bytes; a parameter that ends before offset + size gets the call
  // refused.
  size_t size;
};
struct PathProcedure {
  std::string_view name;
  std::vector<PathField> fields;
};
// Built once, on the first call, and kept for the life of the process. A row {0, 0, 256} means
// that the first 256 bytes of parameter 0 are the path itself. PathsAllowed lets a name without a
// row pass on the group right alone, so a new procedure that carries a path needs one here.
const std::vector<PathProcedure>& PathProcedures() {
  static const std::vector<PathProcedure> table = {
      {"vornu_add_clear", {{0, offsetof(ClearRule, path), sizeof(ClearRule::path)}}},
      {"vornu_update_clear", {{0, offsetof(ClearRule, path), sizeof(ClearRule::path)}}},
      // With an extension the record is the second parameter. A plan of a
      // record lists the names below its paths, as root.
      {"vornux_plan_clear", {{1, offsetof(ClearRule, path), sizeof(ClearRule::path)}}},
      {"vornux_add_clear_ext", {{1, offsetof(ClearRule, path), sizeof(ClearRule::path)}}},
      {"vornux_update_clear_ext", {{1, offsetof(ClearRule, path), sizeof(ClearRule::path)}}},
      {"vornux_plan_backup",
       {{1, offsetof(BackupRule, source), sizeof(BackupRule::source)},
        {1, offsetof(BackupRule, target), sizeof(BackupRule::target)}}},
      {"vornux_add_backup_ext",
       {{1, offsetof(BackupRule, source), sizeof(BackupRule::source)},
        {1, offsetof(BackupRule, target), sizeof(BackupRule::target)}}},
      {"vornux_update_backup_ext",
       {{1, offsetof(BackupRule, source), sizeof(BackupRule::source)},
        {1, offsetof(BackupRule, target), sizeof(BackupRule::target)}}},
      {"vornu_add_backup",
       {{0, offsetof(BackupRule, source), sizeof(BackupRule::source)},
        {0, offsetof(BackupRule, target), sizeof(BackupRule::target)}}},
      {"vornu_update_backup",
       {{0, offsetof(BackupRule, source), sizeof(BackupRule::source)},
        {0, offsetof(BackupRule, target), sizeof(BackupRule::target)}}},
      {"vornu_backup", {{0, 0, 256}, {1, 0, 256}}},
      {"vornu_restore", {{0, 0, 256}, {1, 0, 256}}},
      {procedure::kBackup, {{0, 0, 256}, {1, 0, 256}}},
      {procedure::kRestore, {{0, 0, 256}, {1, 0, 256}}},
  };
  return table;
}

// Splits at commas, trims blanks and tabs and drops what is then empty: "ops, ,4242" gives "ops"
// and "4242".
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) items.push_back(item);
    start = end + 1;
  }
  return items;
}

// A peer without a user matches no group, whatever its gid says. For the others the primary group
// and the listed supplementary ones count alike.
bool Member(const tromvel_peer_info& peer, uint32_t group) {
  if (peer.has_user == 0) return false;
  if (peer.gid == group) return true;
  for (uint32_t i = 0; i < peer.group_count; ++i) {
    if (peer.groups[i] == group) return true;
  }
  return false;
}

// A plain function, as the library's callback needs; context is the AccessPolicy that Install
// handed over.
int32_t VORNU_CALL DecideThunk(const char* procedure, tromvel_call_handle call,
                               const tromvel_peer_info* peer, void* context) {
  if (procedure == nullptr || peer == nullptr) return TROMVEL_REFUSED;
  return static_cast<AccessPolicy*>(context)->Decide(procedure, call, *peer);
}

}  // namespace

// Groups appear as the ids they were resolved to, for instance: access: change_groups=10,4242
// paths=/srv/logs
std::string AccessConfig::Describe() const {
  std::string text = "access: change_groups=";
  for (size_t i = 0; i < change_groups.size(); ++i) {
    text += (i ? "," : "") + std::to_string(change_groups[i]);
  }
  text += " paths=";
  for (size_t i = 0; i < paths.size(); ++i) text += (i ? "," : "") + paths[i];
  return text;
}

std::string ConfigPath() { return Environment("VORNU_CONFIG").value_or("vornu.ini"); }

// The first bad item fails the whole read, so the caller gets a complete configuration or none. A
// missing key reads as empty text and adds nothing to its list.
std::optional<AccessConfig> ReadAccessConfig(const std::string& ini_path, std::string* error) {
  AccessConfig config;
  bool well_formed = true;
  std::map<std::string, std::string> raw = IniSection(ini_path, "access", &well_formed);
  if (!well_formed) {
    *error = "cannot parse " + ini_path;
    return std::nullopt;
  }
  for (const std::string& name : SplitList(raw["change_groups"])) {
    const std::optional<uint32_t> id = GroupIdOf(name);
    if (!id) {
      *error = "[access] change_groups: no group " + name;
      return std::nullopt;
    }
    config.change_groups.push_back(*id);
  }
  for (const std::string& path : SplitList(raw["paths"])) {
    std::error_code failed;
    // Links are resolved here because PathIsBelow compares the root's components as they stand and
    // looks for links only beneath it.
    const fs::path resolved = fs::canonical(PathOfUtf8(path), failed);
    if (!PathOfUtf8(path).is_absolute() || failed || !fs::is_directory(resolved, failed)) {
      *error = "[access] paths: " + path + " is not an absolute existing directory";
      return std::nullopt;
    }
    config.paths.push_back(Utf8Of(resolved));
  }
  return config;
}

// Comparing whole components keeps /srv/logs2 out of /srv/logs, where a text prefix would let it
// in. With root /srv/logs and path /srv/logs/app/x, the parts /, srv and logs must match, then
// /srv/logs/app and /srv/logs/app/x are each checked for being a link. The root itself counts as
// below.
bool PathIsBelow(const std::string& path_text, const std::string& root_text) {
  const fs::path path = PathOfUtf8(path_text);
  const fs::path root = PathOfUtf8(root_text);
  if (!path.is_absolute()) return false;
  // Component by component: the root's own, then the rest, none of them a
  // link or "..".
  auto root_it = root.begin();
  fs::path walked;
  for (auto it = path.begin(); it != path.end(); ++it) {
    if (*it == "..") return false;
    // Neither names a further directory, and skipping them keeps both iterators in step.
    if (*it == "." || it->empty()) continue;
    walked /= *it;
    if (root_it != root.end()) {
      if (*it != *root_it) return false;
      ++root_it;
      continue;  // the root itself was resolved by whoever configured it
    }
    if (IsLink(walked)) return false;  // one not made yet has nothing to follow
  }
  // A path that ends early, such as /srv for the root /srv/logs, leaves root components unmatched
  // and is refused.
  return root_it == root.end();
}

void AccessPolicy::Install() { tromvel_set_policy(&DecideThunk, this); }

void AccessPolicy::Uninstall() { tromvel_set_policy(nullptr, nullptr); }

void AccessPolicy::Replace(AccessConfig config) {
  std::lock_guard<std::mutex> hold(mutex_);
  config_ = std::move(config);
}

// MayChange and PathAllowed each lock mutex_ themselves; it is not recursive, so it must not be
// held here.
int32_t AccessPolicy::Decide(const char* procedure, tromvel_call_handle call,
                             const tromvel_peer_info& peer) {
  if (peer.privileged != 0) return 0;
  if (kReadProcedures.count(procedure) != 0) return 0;
  if (!MayChange(peer) || !PathsAllowed(procedure, call)) return TROMVEL_REFUSED;
  return 0;
}

bool AccessPolicy::MayChange(const tromvel_peer_info& peer) {
  std::lock_guard<std::mutex> hold(mutex_);
  return std::any_of(config_.change_groups.begin(), config_.change_groups.end(),
                     [&](uint32_t group) { return Member(peer, group); });
}

bool AccessPolicy::PathsAllowed(const char* procedure, tromvel_call_handle call) {
  for (const PathProcedure& entry : PathProcedures()) {
    if (entry.name != procedure) continue;
    for (const PathField& field : entry.fields) {
      uint32_t size = 0;
      const auto* bytes = static_cast<const char*>(tromvel_param(call, field.param, &size));
      // A malformed call is refused by its handler; here it passes nothing.
      if (bytes == nullptr || size < field.offset + field.size) return false;
      if (!PathAllowed(bytes + field.offset, field.size)) return false;
    }
  }
  return true;
}

bool AccessPolicy::PathAllowed(const char* gbk, size_t size) {
  // A field may be filled to its last byte with no terminator, so the search for one stops at the
  // field's size.
  const std::string text(gbk, strnlen(gbk, size));
  const std::string utf8 = Utf8(text.c_str());
  std::lock_guard<std::mutex> hold(mutex_);
  return std::any_of(config_.paths.begin(), config_.paths.end(),
                     [&](const std::string& root) { return PathIsBelow(utf8, root); });
}

}  // namespace vornu::cli
