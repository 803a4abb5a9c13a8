/*
 * Answers the command's questions about local time, groups, links, error texts, environment and
 * INI files with POSIX calls, and with inih for the INI syntax. IniSection hands a SectionRead to
 * ini_parse, which calls OnValue for each value; the map gathered there is the result. Nothing is
 * kept between calls.
 */
#include <grp.h>
#include <ini.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_system.h"

namespace vornu::cli {

tm LocalTime(time_t when) {
  tm local{};
  localtime_r(&when, &local);
  return local;
}

// tm_gmtoff counts seconds east of UTC, summer time included: 19800 gives 330.
int UtcOffsetMinutes(time_t when) { return static_cast<int>(LocalTime(when).tm_gmtoff / 60); }

std::optional<uint32_t> GroupIdOf(const std::string& name) {
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
    return static_cast<uint32_t>(std::stoul(name));
  }
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  // A return of zero with found still null means there is no such group, so both are tested.
  if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(found->gr_gid);
}

bool IsLink(const std::filesystem::path& path) {
  struct stat info {};
  // lstat looks at the link itself, so a dangling one counts too.
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string SystemErrorText(unsigned long error) {
  return std::string(std::strerror(static_cast<int>(error))) + " (error " + std::to_string(error) +
         ")";
}

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string SystemLanguage() { return ""; }

namespace {

struct SectionRead {
  const std::string* section;
  std::map<std::string, std::string> values;
};

int OnValue(void* user, const char* section, const char* name, const char* value) {
  auto* read = static_cast<SectionRead*>(user);
  if (*read->section == section) read->values[name] = value;
  // Nonzero tells inih the line was accepted, for values of other sections too; 0 would be counted
  // as an error.
  return 1;
}

}  // namespace

std::map<std::string, std::string> IniSection(const std::string& path, const std::string& section,
                                              bool* well_formed) {
  if (well_formed != nullptr) *well_formed = true;
  std::error_code ignored;
  // ini_parse reports an error for an absent file, which has to leave *well_formed true.
  if (!std::filesystem::exists(path, ignored)) return {};
  SectionRead read{&section, {}};
  const int error = ini_parse(path.c_str(), &OnValue, &read);
  if (well_formed != nullptr) *well_formed = error == 0;
  return read.values;
}

}  // namespace vornu::cli
