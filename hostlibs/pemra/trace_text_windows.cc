// The trace text on Win32: the ANSI code page, as the module hands it over.
#include "trace_text.h"

namespace pemra {

LogEncoder::~LogEncoder() = default;

std::string_view LogEncoder::Encode(const char* line, size_t length,
                                    char (&/*out*/)[kLoggedCapacity]) noexcept {
  return std::string_view(line, length);
}

}  // namespace pemra
