// The trace file behind the export: the sink once (trace_sink.cc) over a
// per-platform file primitive (trace_file.h).
#ifndef VORNU_HOSTLIBS_PEMRA_TRACE_SINK_H_
#define VORNU_HOSTLIBS_PEMRA_TRACE_SINK_H_

#include <stdint.h>

namespace pemra {

// Environment variables: the trace file (log/vornu.log below the current
// directory otherwise) and its size limit in bytes (for tests).
inline constexpr char kTraceEnv[] = "VORNU_TRACE";
inline constexpr char kMaxBytesEnv[] = "VORNU_TRACE_MAX_BYTES";
inline constexpr char kDefaultTraceFile[] = "log/vornu.log";
inline constexpr uint64_t kDefaultMaxBytes = 8u << 20;

// Appends one line stamped now; false when it could not be written.
// level >= 0 and text non-null. Safe to call from any thread.
bool AppendTrace(int32_t level, const char* text) noexcept;

}  // namespace pemra

#endif  // VORNU_HOSTLIBS_PEMRA_TRACE_SINK_H_
