// The configuration file parsed with libinih, once, on first use. Values are
// kept as the file holds them (GBK where the host writes GBK) in a map that
// is never changed after the load, so returned pointers stay valid.
#include <ini.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "config_names.h"
#include "config_store.h"

namespace mirdel {
namespace {

std::once_flag g_loaded;
// Folded "section\0key" -> value.
std::map<std::string, std::string> g_values;

int OnEntry(void* /*user*/, const char* section, const char* key, const char* value) {
  try {
    // The first occurrence of a key wins, as with the Windows profile functions.
    g_values.emplace(FoldedKey(section, key), value);
    return 1;
  } catch (...) {
    return 0;
  }
}

struct LineSource {
  std::string_view rest;
};

// Hands the parser one line at a time. The parser's line buffer is fixed
// when libinih is built; a longer line would be cut and its tail parsed as a
// line of its own, so such a line is skipped whole instead: a missing value
// is safer than a wrong one.
char* ReadLine(char* out, int capacity, void* stream) {
  auto* source = static_cast<LineSource*>(stream);
  if (source->rest.empty() || capacity < 2) return nullptr;
  const size_t newline = source->rest.find('\n');
  const size_t length = newline == std::string_view::npos ? source->rest.size() : newline + 1;
  const std::string_view line = source->rest.substr(0, length);
  source->rest.remove_prefix(length);
  if (line.size() < static_cast<size_t>(capacity)) {
    std::memcpy(out, line.data(), line.size());
    out[line.size()] = '\0';
  } else {
    out[0] = '\n';
    out[1] = '\0';
  }
  return out;
}

void Load() noexcept {
  try {
    const char* named = std::getenv(kConfigEnv);
    const char* file = named != nullptr && *named != '\0' ? named : kDefaultConfigFile;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LineSource source{text};
    ini_parse_stream(&ReadLine, &source, &OnEntry, nullptr);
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
