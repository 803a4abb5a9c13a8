// windows.h first: the other system headers need its definitions.
#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include "console.h"

namespace vornu::cli {

namespace {

std::wstring Wide(std::string_view text, UINT code_page) {
  // MultiByteToWideChar treats a size of 0 as an error, so empty text returns before the two
  // calls: one to measure, one to convert. Because the size is explicit, no terminating NUL is
  // counted.
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string Narrow(std::wstring_view wide, UINT code_page) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int length =
      WideCharToMultiByte(code_page, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

}  // namespace

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the wide command line can't be split, argv is passed on in whatever encoding it has.
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Narrow(wide[i], CP_UTF8));
  // The array and its strings are one block owned by the caller, so it is freed only after each
  // argument has been copied.
  LocalFree(wide);
  return arguments;
}

std::string ConsoleBytes(std::string_view utf8) {
  if (GetConsoleOutputCP() == CP_UTF8) return std::string(utf8);
  // Windows converts between code pages by way of UTF-16, hence the two steps.
  return Narrow(Wide(utf8, CP_UTF8), CP_ACP);
}

namespace {
HANDLE HandleOf(std::FILE* stream) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}
}  // namespace

bool IsTerminal(std::FILE* stream) {
  DWORD mode = 0;
  const HANDLE handle = HandleOf(stream);
  // GetConsoleMode fails on files and pipes, so redirected output doesn't count as a terminal.
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// Consoles before Windows 10 refuse the mode and get no bar.
bool TerminalEscapes(std::FILE* stream) {
  DWORD mode = 0;
  const HANDLE handle = HandleOf(stream);
  if (handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0) return false;
  // A mode that is already on needs no change; otherwise the flag is added to the console's
  // present ones and stays set after the call.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace vornu::cli
