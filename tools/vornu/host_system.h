// What the command needs from the operating system beyond the C++ library:
// local time, groups, links and INI sections. One file per platform:
// host_system_posix.cc, host_system_windows.cc.
#ifndef VORNU_TOOLS_VORNU_HOST_SYSTEM_H_
#define VORNU_TOOLS_VORNU_HOST_SYSTEM_H_

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vornu::cli {

// when as local time; thread-safe.
tm LocalTime(time_t when);
// How far local time is ahead of UTC at when, in minutes (east positive).
int UtcOffsetMinutes(time_t when);

// A group by name or number, as the socket group and [access] name them;
// nullopt when there is none. Windows knows groups by number only.
std::optional<uint32_t> GroupIdOf(const std::string& name);

// Whether path names an existing link (a symbolic link; on Windows any
// reparse point: links and junctions), not following it. False when absent.
bool IsLink(const std::filesystem::path& path);

// The values of one section of an INI file, by name, later ones winning;
// an absent file has none. *well_formed (when given) is false for a file
// with a line that is not a section, a value or a comment; the values of
// the other lines are still read.
std::map<std::string, std::string> IniSection(const std::string& path, const std::string& section,
                                              bool* well_formed = nullptr);

// The system's text for an error code (errno; GetLastError() on Windows),
// in UTF-8, with the code: "Access is denied. (error 5)".
std::string SystemErrorText(unsigned long error);

// An environment variable's value in UTF-8; nullopt when unset or empty.
std::optional<std::string> Environment(const char* name);

// The user's locale as the system keeps it beside the environment's
// LC_ALL, LC_MESSAGES and LANG: on Windows the user's default locale
// ("zh-CN"); empty on POSIX, where the environment is all there is.
std::string SystemLanguage();

// A UTF-8 text as a path, and back, on every platform (Windows paths are
// wide, and narrow strings are not UTF-8 there).
inline std::filesystem::path PathOfUtf8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_HOST_SYSTEM_H_
