// Relative paths of archive entries.
#include "archive_paths.h"

#include <cstring>

namespace vornu {

namespace {

// Length of the GBK (GB18030) character at text[i]; never past the end.
size_t CharLength(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x81 || lead > 0xFE || i + 1 >= text.size()) return 1;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  size_t length = (second >= 0x30 && second <= 0x39) ? 4 : 2;  // four-byte form
  return std::min(length, text.size() - i);
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool IsDriveComponent(std::string_view component) {
  if (component.size() < 2 || component[1] != ':') return false;
  const char letter = component[0];
  return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

}  // namespace

std::optional<std::string_view> StoredPath(const BackFileHeader& header) {
  const void* end = std::memchr(header.path, '\0', sizeof(header.path));
  if (end == nullptr) return std::nullopt;
  return std::string_view(header.path, static_cast<const char*>(end) - header.path);
}

bool NameHasArchiveSep(std::string_view name) {
  for (size_t i = 0; i < name.size(); i += CharLength(name, i)) {
    if (name[i] == kArchiveSep) return true;
  }
  return false;
}

void AppendNative(std::string& out, std::string_view stored) {
  const size_t start = out.size();
  out.append(stored);
  for (size_t i = start; i < out.size(); i += CharLength(out, i)) {
    if (IsSep(out[i])) out[i] = KELPRA_PATH_SEP;
  }
}

bool IsSafeStoredPath(std::string_view stored) {
  // One leading separator: none would join the last name of the target,
  // two would read as a network or absolute path.
  if (stored.empty() || !IsSep(stored[0])) return false;
  if (stored.size() > 1 && IsSep(stored[1])) return false;
  size_t begin = 1;
  bool first = true;
  for (size_t i = 1;; i += CharLength(stored, i)) {
    if (i < stored.size() && !IsSep(stored[i])) continue;
    const std::string_view component = stored.substr(begin, i - begin);
    if (component == "..") return false;
    if (first && IsDriveComponent(component)) return false;
    first = false;
    if (i >= stored.size()) return true;
    begin = i + 1;
  }
}

}  // namespace vornu
