// Rights per peer, as the service grants them. Root and the service's own
// user (and a TCP peer with the token) may do everything. Any other admitted
// peer, a member of the socket group, may only read: status, rule lists and
// rules, the plan of a stored rule, the message and event subscriptions.
// The [access] section of the configuration may grant some groups more:
//
//   [access]
//   change_groups = ops,4242     ; may change rules and run jobs
//   paths = /srv/logs,/var/backups ; below which their paths must lie
//
// A granted peer's rule paths, backup sources and targets, restore targets
// and the paths of a record it asks a plan of must lie below one of the
// paths, resolved without following any link; without paths it may change
// no path at all.
#ifndef VORNU_TOOLS_VORNU_ACCESS_POLICY_H_
#define VORNU_TOOLS_VORNU_ACCESS_POLICY_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hostlib_api.h"

namespace vornu::cli {

struct AccessConfig {
  std::vector<uint32_t> change_groups;
  std::vector<std::string> paths;  // absolute, resolved when read

  bool operator==(const AccessConfig&) const = default;
  // One line for the service's log.
  std::string Describe() const;
};

// The [access] section of an INI file; an absent file or section grants
// nothing. nullopt (with *error) for a group that does not exist, a path
// that is not an absolute existing directory, or a file that cannot be
// parsed.
std::optional<AccessConfig> ReadAccessConfig(const std::string& ini_path, std::string* error);

// The configuration file the service reads: $VORNU_CONFIG, else vornu.ini
// in the current directory.
std::string ConfigPath();

// Whether path (UTF-8) lies below root: every existing component of it is
// looked at without following links, and a link or a ".." on the way
// refuses it. root is itself resolved.
bool PathIsBelow(const std::string& path, const std::string& root);

class AccessPolicy {
 public:
  // Installs the decision as the library's policy; this object must live
  // until it is removed (Uninstall).
  void Install();
  void Uninstall();
  void Replace(AccessConfig config);

  // 0 to let the call run, else a refusal.
  int32_t Decide(const char* procedure, tromvel_call_handle call, const tromvel_peer_info& peer);

 private:
  bool MayChange(const tromvel_peer_info& peer);
  bool PathsAllowed(const char* procedure, tromvel_call_handle call);
  bool PathAllowed(const char* gbk, size_t size);

  std::mutex mutex_;
  AccessConfig config_;
};

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_ACCESS_POLICY_H_
