// The command's arguments and its output, in the encoding of the system it
// runs on; inside, every text is UTF-8. One file per platform:
// console_posix.cc, console_windows.cc.
#ifndef VORNU_TOOLS_VORNU_CONSOLE_H_
#define VORNU_TOOLS_VORNU_CONSOLE_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// printf's format checking as the C library in use understands formats (on
// MinGW its own printf, which knows %zu and %lld).
#if defined(__MINGW_PRINTF_FORMAT)
#define VORNU_PRINTF_LIKE(text, first) __attribute__((format(__MINGW_PRINTF_FORMAT, text, first)))
#else
#define VORNU_PRINTF_LIKE(text, first) __attribute__((format(printf, text, first)))
#endif

namespace vornu::cli {

// The program's arguments in UTF-8: on Windows from the wide command line
// (argv is in the ANSI code page there); elsewhere argv as it is.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Writes UTF-8 text to stream (stdout or stderr). On Windows it stays UTF-8
// when the console's output code page is UTF-8 and is converted to the ANSI
// code page otherwise (a character the code page lacks as '?'); elsewhere it
// is written as it is. Not buffered beyond the stream's own buffer.
void WriteText(std::FILE* stream, std::string_view utf8);

// Bytes that are written as they are on every platform: JSON, which is
// UTF-8 for whoever reads it.
void WriteUtf8(std::FILE* stream, std::string_view utf8);

// Whether stream is a terminal (a console on Windows).
bool IsTerminal(std::FILE* stream);
// Whether stream is a terminal that moves the cursor on the escapes a
// progress bar uses ("\r\033[K"); on Windows the console is asked to.
bool TerminalEscapes(std::FILE* stream);

// printf into WriteText: Out to stdout, Err to stderr.
void Out(const char* format, ...) VORNU_PRINTF_LIKE(1, 2);
void Err(const char* format, ...) VORNU_PRINTF_LIKE(1, 2);

// The bytes WriteText writes for utf8 on this console (for tests).
std::string ConsoleBytes(std::string_view utf8);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_CONSOLE_H_
