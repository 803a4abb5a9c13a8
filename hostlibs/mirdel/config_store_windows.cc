// The configuration file read through the Windows profile functions, once,
// on first use: every section, every key and its value are read then and
// kept in a map that is never changed after the load, so a returned pointer
// stays valid and unchanged until unload, and a later change of the file is
// not seen, as on POSIX.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config_names.h"
#include "config_store.h"

namespace mirdel {
namespace {

// Stands in for a missing key: no INI value can hold a line break, so it
// tells "absent" apart from an empty value.
constexpr char kMissing[] = "\n";

std::once_flag g_loaded;
// Folded "section\0key" -> value.
std::map<std::string, std::string> g_values;

// One profile read into a growing buffer; nullopt for the missing default
// or a text too long to hold (never a cut one). A null key lists the keys of
// section, a null section the sections, each ending in a zero.
std::optional<std::string> ReadProfile(const char* section, const char* key,
                                       const std::string& file) {
  std::string buffer(256, '\0');
  for (;;) {
    const DWORD length = GetPrivateProfileStringA(section, key, kMissing, buffer.data(),
                                                  static_cast<DWORD>(buffer.size()), file.c_str());
    // A full buffer comes back as size - 1 (a value) or size - 2 (a list).
    if (length + 2 < buffer.size()) {
      buffer.resize(length);
      break;
    }
    if (buffer.size() >= 65536) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  if (buffer == kMissing) return std::nullopt;
  return buffer;
}

std::vector<std::string> Names(const std::string& list) {
  std::vector<std::string> names;
  for (size_t at = 0; at < list.size();) {
    const size_t end = list.find('\0', at);
    const size_t stop = end == std::string::npos ? list.size() : end;
    if (stop > at) names.push_back(list.substr(at, stop - at));
    at = stop + 1;
  }
  return names;
}

void Load() noexcept {
  try {
    const char* named = std::getenv(kConfigEnv);
    const char* file = named != nullptr && *named != '\0' ? named : kDefaultConfigFile;
    // Absolute: a bare name would be looked for in the Windows folder.
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(file, sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) return;
    const std::string path = full;
    // The profile functions create nothing, but would report the default
    // for a missing file as a value; a missing file has no values at all.
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    const std::optional<std::string> sections = ReadProfile(nullptr, nullptr, path);
    if (!sections) return;
    for (const std::string& section : Names(*sections)) {
      const std::optional<std::string> keys = ReadProfile(section.c_str(), nullptr, path);
      if (!keys) continue;
      for (const std::string& key : Names(*keys)) {
        // The first occurrence of a key wins, as the profile functions read it.
        std::optional<std::string> value = ReadProfile(section.c_str(), key.c_str(), path);
        if (value) g_values.emplace(FoldedKey(section.c_str(), key.c_str()), std::move(*value));
      }
    }
  } catch (...) {
    // Half a configuration is worse than none.
    g_values.clear();
  }
}

}  // namespace

const char* LookUpValue(const char* section, const char* key) noexcept {
  try {
    std::call_once(g_loaded, Load);
    const auto found = g_values.find(FoldedKey(section, key));
    return found == g_values.end() ? nullptr : found->second.c_str();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace mirdel
