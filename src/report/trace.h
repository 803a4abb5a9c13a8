// The module's trace function: one line to the host's trace log.
#ifndef VORNU_REPORT_TRACE_H_
#define VORNU_REPORT_TRACE_H_

#include <cstdint>

#include "host_libs.h"

namespace vornu {

inline constexpr int32_t kTraceError = 2;
inline constexpr int32_t kTraceInfo = 4;

// Source names of the trace prefix.
inline constexpr const char kSourceManage[] = "manage";
inline constexpr const char kSourceBackup[] = "backup";

// Formats one line into a 1,024-byte stack buffer and hands it to the trace
// library. Levels of 2 or lower with a source file get the prefix
// "File:%s %s(Line:%d) ". Returns the library's result, or -1000 when the
// level is negative, the library is not bound, or the line is empty or does
// not fit (over-long lines are dropped, never cut).
int32_t WriteTrace(int32_t level, const char* source_file, const char* function, int32_t line,
                   const char* format, ...) __attribute__((format(printf, 5, 6)));

}  // namespace vornu

// An error line carrying the location of the call.
#define VORNU_TRACE_ERROR(source, function, ...) \
  ::vornu::WriteTrace(::vornu::kTraceError, source, function, __LINE__, __VA_ARGS__)

// An information line, written only while the log switch is on.
#define VORNU_TRACE_INFO(...)                                                     \
  do {                                                                            \
    if (::vornu::LogSwitchOn())                                                   \
      ::vornu::WriteTrace(::vornu::kTraceInfo, nullptr, nullptr, 0, __VA_ARGS__); \
  } while (0)

#endif  // VORNU_REPORT_TRACE_H_
