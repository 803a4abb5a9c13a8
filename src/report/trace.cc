/*
 * Formats one trace line on the stack, passes it to the host's trace function found through
 * HostLibs(), and returns that function's result.
 */
#include "trace.h"

#include <cstdarg>
#include <cstdio>

#include "host_libs.h"
#include "vornu.h"

namespace vornu {

namespace {
constexpr int kTraceBufferSize = 1024;
}

int32_t WriteTrace(int32_t level, const char* source_file, const char* function, int32_t line,
                   const char* format, ...) {
  char buffer[kTraceBufferSize] = {};
  traces_fn traces = HostLibs().trace.traces;
  if (level < 0 || traces == nullptr || format == nullptr) return VORNU_FAIL;

  int prefix = 0;
  if (source_file != nullptr && level <= kTraceError) {
    prefix = std::snprintf(buffer, sizeof buffer, "File:%s %s(Line:%d) ", source_file,
                           function != nullptr ? function : "", line);
    if (prefix < 0 || prefix >= kTraceBufferSize - 1) return VORNU_FAIL;
  }

  // The text may take the remaining 1,023 - prefix bytes; the last byte of
  // the buffer stays zero.
  const int room = kTraceBufferSize - 1 - prefix;
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer + prefix, static_cast<size_t>(room) + 1, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text needs even when it had to cut it, so a result
  // above room marks a cut line. Without a prefix room is 1,023, and a text of 1,024 bytes is
  // refused.
  if (length <= 0 || length > room) return VORNU_FAIL;
  return traces(level, buffer);
}

}  // namespace vornu
