/*
 * Passes arguments and output through byte for byte, without checking that they are UTF-8, and
 * takes every terminal to understand escapes.
 */
#include <unistd.h>

#include "console.h"

namespace vornu::cli {

std::vector<std::string> Utf8Arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string ConsoleBytes(std::string_view utf8) { return std::string(utf8); }

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

bool TerminalEscapes(std::FILE* stream) { return IsTerminal(stream); }

}  // namespace vornu::cli
