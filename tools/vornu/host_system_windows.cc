/*
 * Answers the same questions as the POSIX file with Windows calls. Names and paths arrive in
 * UTF-8, go to the system as wide strings and come back through Utf8Of. IniSection lets the system
 * find the section, then splits each line itself with WithoutComment and Trimmed.
 */
#include <windows.h>

#include <cstdlib>
#include <vector>

#include "host_system.h"

namespace vornu::cli {

tm LocalTime(time_t when) {
  tm local{};
  localtime_s(&local, &when);
  return local;
}

int UtcOffsetMinutes(time_t when) {
  tm local = LocalTime(when);
  // _mkgmtime reads the local clock fields as if they were UTC, so the difference is the offset:
  // for when 0 in UTC+8 it gives 28800, hence 480 minutes.
  return static_cast<int>((_mkgmtime(&local) - when) / 60);
}

std::optional<uint32_t> GroupIdOf(const std::string& name) {
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
    return static_cast<uint32_t>(std::stoul(name));
  }
  return std::nullopt;
}

bool IsLink(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the reparse bit too, so an absent path would pass
  // for a link without the first test.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::string SystemErrorText(unsigned long error) {
  wchar_t text[512] = {};
  // No arguments are passed for placeholders such as %1, hence IGNORE_INSERTS. If no text is
  // found, the buffer stays empty and only the code is shown.
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                 text, sizeof text / sizeof text[0], nullptr);
  std::wstring message = text;
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.pop_back();
  }
  return Utf8Of(std::filesystem::path(message)) + " (error " + std::to_string(error) + ")";
}

std::optional<std::string> Environment(const char* name) {
  const std::wstring wide_name = PathOfUtf8(name).wstring();
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return Utf8Of(std::filesystem::path(value));
}

std::string SystemLanguage() {
  wchar_t locale[LOCALE_NAME_MAX_LENGTH] = {};
  if (GetUserDefaultLocaleName(locale, LOCALE_NAME_MAX_LENGTH) == 0) return "";
  return Utf8Of(std::filesystem::path(locale));
}

namespace {

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A comment after a value, as the POSIX reader drops it: ';' after a blank.
std::string WithoutComment(const std::string& value) {
  // Starts at 1 because it looks one character back: "a;b ;c" gives "a;b ", whose last blank is
  // left to Trimmed.
  for (size_t i = 1; i < value.size(); ++i) {
    if (value[i] == ';' && (value[i - 1] == ' ' || value[i - 1] == '\t')) return value.substr(0, i);
  }
  return value;
}

}  // namespace

// The system's profile reader: a file in the ANSI code page (or UTF-16 with
// its mark), read as a host's mirdel.dll reads it.
std::map<std::string, std::string> IniSection(const std::string& path, const std::string& section,
                                              bool* well_formed) {
  if (well_formed != nullptr) *well_formed = true;
  std::error_code ignored;
  // Given a bare file name, the profile reader would look in the Windows directory instead of the
  // current one.
  const std::filesystem::path file = std::filesystem::absolute(PathOfUtf8(path), ignored);
  if (!std::filesystem::exists(file, ignored)) return {};
  const std::wstring wide_section = PathOfUtf8(section).wstring();
  std::vector<wchar_t> buffer(4096);
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length =
        GetPrivateProfileSectionW(wide_section.c_str(), buffer.data(), size, file.c_str());
    // A section that does not fit is cut and reported as size - 2, so 4094 of 4096 means another
    // try with twice the room.
    if (length + 2 < size) break;
    buffer.resize(buffer.size() * 2);
  }
  std::map<std::string, std::string> values;
  // The lines lie one after another, each closed by a null; an empty one ends the list.
  for (const wchar_t* line = buffer.data(); *line != L'\0'; line += wcslen(line) + 1) {
    const std::string text = Utf8Of(std::filesystem::path(line));
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    values[Trimmed(text.substr(0, equals))] = Trimmed(WithoutComment(text.substr(equals + 1)));
  }
  return values;
}

}  // namespace vornu::cli
