/*
 * Formats printf-style arguments into one string and hands it to the stream in a single write. Out
 * and Err pass through WriteText and its ConsoleBytes conversion; WriteUtf8 skips that conversion.
 */
#include <cstdarg>

#include "console.h"

namespace vornu::cli {

namespace {

std::string Formatted(const char* format, va_list arguments) {
  va_list measure;
  // The measuring pass uses up the list it is given, so it gets a copy and arguments stays intact
  // for the second pass.
  va_copy(measure, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return "";
  // One byte more for the NUL that vsnprintf writes: "hello" needs 6, and resize cuts it back to
  // 5.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, arguments);
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

void WriteText(std::FILE* stream, std::string_view utf8) {
  const std::string bytes = ConsoleBytes(utf8);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

void WriteUtf8(std::FILE* stream, std::string_view utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), stream);
}

void Out(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string text = Formatted(format, arguments);
  va_end(arguments);
  WriteText(stdout, text);
}

void Err(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string text = Formatted(format, arguments);
  va_end(arguments);
  WriteText(stderr, text);
}

}  // namespace vornu::cli
