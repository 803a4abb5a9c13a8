#include "report_msg.h"

#include <cstdarg>
#include <cstdio>

#include "host_libs.h"
#include "trace.h"

namespace vornu {

namespace {
constexpr int kMessageBufferSize = 1024;
}

void ReportMsg(const MessageSink* sink, const char* format, ...) {
  char buffer[kMessageBufferSize] = {};
  if (sink == nullptr || format == nullptr) return;
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (length <= 0 || length > kMessageBufferSize - 1) return;

  if (MsgCallback callback = sink->msg_callback()) callback(buffer, sink->msg_context());
  // Verbatim: a '%' from a file name must not be formatted a second time.
  if (LogSwitchOn()) WriteTrace(kTraceInfo, nullptr, nullptr, 0, "%s", buffer);
}

}  // namespace vornu
