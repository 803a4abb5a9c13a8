// The configuration file read through the Windows profile functions. The
// file is fixed at first use; each value is read when it is first asked for
// and kept, so a returned pointer stays valid and unchanged until unload.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "config_store.h"

namespace mirdel {
namespace {

// Stands in for a missing key: no INI value can hold a line break, so it
// tells "absent" apart from an empty value.
constexpr char kMissing[] = "\n";

std::once_flag g_resolved;
std::string g_file;  // absolute: a bare name would be looked for in the Windows folder

std::mutex g_mutex;
// "section\0key" as asked -> value, or nullopt when absent. The profile
// functions compare names without regard to case themselves.
std::map<std::string, std::optional<std::string>> g_values;

void Resolve() noexcept {
  try {
    const char* named = std::getenv(kConfigEnv);
    const char* file = named != nullptr && *named != '\0' ? named : kDefaultConfigFile;
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(file, sizeof full, full, nullptr);
    if (length > 0 && length < sizeof full) g_file = full;
  } catch (...) {
    g_file.clear();
  }
}

std::optional<std::string> ReadValue(const char* section, const char* key) {
  // The profile functions create nothing, but would report the default for a
  // missing file as a value; a missing file has no values at all.
  if (GetFileAttributesA(g_file.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  std::string buffer(256, '\0');
  for (;;) {
    const DWORD length = GetPrivateProfileStringA(
        section, key, kMissing, buffer.data(), static_cast<DWORD>(buffer.size()), g_file.c_str());
    if (length + 1 < buffer.size()) {
      buffer.resize(length);
      break;
    }
    if (buffer.size() >= 65536) return std::nullopt;  // never a cut value
    buffer.resize(buffer.size() * 2);
  }
  if (buffer == kMissing) return std::nullopt;
  return buffer;
}

}  // namespace

const char* LookUpValue(const char* section, const char* key) noexcept {
  try {
    std::call_once(g_resolved, Resolve);
    if (g_file.empty()) return nullptr;
    std::string name = section;
    name.push_back('\0');
    name += key;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto found = g_values.find(name);
    if (found == g_values.end()) found = g_values.emplace(name, ReadValue(section, key)).first;
    return found->second ? found->second->c_str() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace mirdel
