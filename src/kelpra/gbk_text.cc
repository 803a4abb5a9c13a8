// Portable GBK text helpers: character stepping, separators, path tokens.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kelpra.h"
#include "kelpra_internal.h"

namespace kelpra {

// Steps through GBK text one whole character at a time, so that a byte inside a character is not
// mistaken for a separator. The separator search advances by these steps, and the path split cuts
// at the place it finds. Split paths and converted texts both reach the caller's buffer through
// one bounded copy, which takes all of a text or none.
size_t GbkCharLength(const char* text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x81 || lead > 0xFE || text[1] == '\0') return 1;
  const auto second = static_cast<unsigned char>(text[1]);
  // The second byte picks the form: 0x95 0x5C is one two-byte character, while 0x81 0x30 starts a
  // four-byte one. The checks below shorten a cut-off form so that a step never passes the
  // terminator.
  if (second < 0x30 || second > 0x39) return 2;
  // GB18030 four-byte form: lead, digit, lead, digit.
  if (text[2] == '\0') return 2;
  if (text[3] == '\0') return 3;
  return 4;
}

// size counts the terminator too: four bytes of text need a size of 5. On failure out is left
// untouched.
bool CopyOut(std::string_view text, char* out, int32_t size) {
  if (out == nullptr || size <= 0 || text.size() >= static_cast<size_t>(size)) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return true;
}

}  // namespace kelpra

extern "C" KELPRA_API const char* gbk_last_sep(const char* text, int32_t sep_any) {
  if (text == nullptr) return nullptr;
  const char* last = nullptr;
  while (*text != '\0') {
    if (*text == KELPRA_PATH_SEP || (sep_any != 0 && (*text == '\\' || *text == '/'))) last = text;
    text += kelpra::GbkCharLength(text);
  }
  return last;
}

extern "C" KELPRA_API int32_t token_full_path(const char* path, char* out, int32_t size,
                                              int32_t selector) {
  if (path == nullptr) return -1;
  // Windows takes '/' as a separator too; on POSIX a backslash is a name byte.
  const int32_t sep_any = KELPRA_PATH_SEP == '\\' ? 1 : 0;
  const char* sep = gbk_last_sep(path, sep_any);
  std::string_view text;
  if (selector == 0) {
    if (sep == nullptr) {
      text = ".";
    } else if (sep == path) {
      text = std::string_view(path, 1);  // the root keeps its separator
    } else {
      text = std::string_view(path, static_cast<size_t>(sep - path));
    }
  } else if (selector == 1) {
    // A path that ends in its separator gives an empty last component, which still succeeds.
    text = sep == nullptr ? path : sep + 1;
  } else {
    return -1;
  }
  return kelpra::CopyOut(text, out, size) ? 0 : -1;
}

// The exported conversions; each platform file supplies kelpra::GbkToUtf8
// and kelpra::Utf8ToGbk.
namespace {

using ConvertFunction = std::optional<std::string> (*)(std::string_view);

// Only a negative result means failure, as an empty conversion returns 0. Exceptions are caught
// here so that none crosses the C interface.
int32_t ConvertOut(ConvertFunction convert, const char* text, char* out, int32_t size) {
  if (text == nullptr) return -1;
  try {
    const std::optional<std::string> converted = convert(text);
    if (!converted || !kelpra::CopyOut(*converted, out, size)) return -1;
    return static_cast<int32_t>(converted->size());
  } catch (...) {
    return -1;
  }
}

}  // namespace

extern "C" KELPRA_API int32_t sys_GbkToUtf8(const char* gbk, char* out, int32_t size) {
  return ConvertOut(kelpra::GbkToUtf8, gbk, out, size);
}

extern "C" KELPRA_API int32_t sys_Utf8ToGbk(const char* utf8, char* out, int32_t size) {
  return ConvertOut(kelpra::Utf8ToGbk, utf8, out, size);
}
