#include "report_msg.h"

#include <cstdio>
#include <cstring>

#include "host_libs.h"
#include "kelpra.h"
#include "trace.h"

namespace vornu {

namespace {

constexpr size_t kMessageBufferSize = 1024;

// Appends text to out[0, size) at *length; false when it does not fit.
bool Append(char* out, size_t size, size_t* length, const char* text, size_t n) {
  if (*length + n >= size) return false;
  std::memcpy(out + *length, text, n);
  *length += n;
  out[*length] = '\0';
  return true;
}

// Formats one of the table's formats (only %d, %s and %%) with the arguments
// in one language; false when the result does not fit.
bool Format(char* out, size_t size, const char* format, const MsgArg* args, bool english) {
  size_t length = 0;
  out[0] = '\0';
  int next = 0;
  for (const char* at = format; *at != '\0'; ++at) {
    if (*at != '%') {
      if (!Append(out, size, &length, at, 1)) return false;
      continue;
    }
    ++at;
    if (*at == '%') {
      if (!Append(out, size, &length, "%", 1)) return false;
      continue;
    }
    const MsgArg& arg = args[next++];
    if (arg.text != nullptr) {
      const char* text = english ? arg.english : arg.text;
      if (!Append(out, size, &length, text, std::strlen(text))) return false;
    } else {
      char number[16];
      const int n = std::snprintf(number, sizeof number, "%d", static_cast<int>(arg.number));
      if (!Append(out, size, &length, number, static_cast<size_t>(n))) return false;
    }
  }
  return true;
}

// The length of Format's GBK result, unbounded.
size_t FormattedLength(const char* format, const MsgArg* args) {
  size_t length = 0;
  int next = 0;
  for (const char* at = format; *at != '\0'; ++at) {
    if (*at != '%' || *++at == '%') {
      ++length;
      continue;
    }
    const MsgArg& arg = args[next++];
    if (arg.text != nullptr) {
      length += std::strlen(arg.text);
    } else {
      char number[16];
      length += static_cast<size_t>(
          std::snprintf(number, sizeof number, "%d", static_cast<int>(arg.number)));
    }
  }
  return length;
}

// The event fields that the arguments fill, as the entry's roles say.
void FillFromRoles(const msg::Entry& entry, const MsgArg* args, int count, VornuxEvent& event) {
  size_t path_length = 0;
  for (int i = 0; i < count; ++i) {
    switch (entry.roles[i]) {
      case 'R':
        event.rule_id = args[i].number;
        break;
      case 'D':
        event.done = args[i].number;
        break;
      case 'T':
        event.total = args[i].number;
        break;
      case 'P':
        path_length = 0;
        [[fallthrough]];
      case '+': {
        const size_t n = std::strlen(args[i].text);
        const size_t room = sizeof event.path - 1 - path_length;
        std::memcpy(event.path + path_length, args[i].text, n < room ? n : room);
        path_length += n < room ? n : room;
        event.path[path_length] = '\0';
        break;
      }
      default:
        break;
    }
  }
}

thread_local bool t_quiet = false;

}  // namespace

QuietReports::QuietReports() : was_quiet_(t_quiet) { t_quiet = true; }
QuietReports::~QuietReports() { t_quiet = was_quiet_; }

void ReportEntry(MessageSink* sink, const msg::Entry& entry, uint64_t bytes, const MsgArg* args,
                 int count) {
  if (sink == nullptr || t_quiet) return;
  EventChannel& events = sink->events();
  // Only start and end events read the clock (a rule's start, a summary).
  const bool timed = entry.kind == VORNUX_KIND_START || entry.kind == VORNUX_KIND_END;
  if (!events.listened()) {
    // No event is built: the text is formatted only for a callback or the
    // trace that takes it, and counted as the event would be.
    const MsgCallback callback = entry.event_only ? nullptr : sink->msg_callback();
    const bool traced = !entry.event_only && LogSwitchOn();
    const char* format = msg::GbkText(entry);
    if (callback == nullptr && !traced) {
      const size_t length = FormattedLength(format, args);
      if (length == 0 || length >= kMessageBufferSize) return;
      events.Count(entry, timed ? sys_GetTickCount() : 0, bytes);
      return;
    }
    char text[kMessageBufferSize];
    if (!Format(text, sizeof text, format, args, false) || text[0] == '\0') return;
    events.Count(entry, timed ? sys_GetTickCount() : 0, bytes);
    if (callback != nullptr) callback(text, sink->msg_context());
    if (traced) WriteTrace(kTraceInfo, nullptr, nullptr, 0, "%s", text);
    return;
  }
  VornuxEvent event{};
  if (!Format(event.text, kMessageBufferSize, msg::GbkText(entry), args, false)) return;
  if (event.text[0] == '\0') return;
  if (!Format(event.english, sizeof event.english, entry.english, args, true)) {
    event.english[sizeof event.english - 1] = '\0';  // cut: the text decides what is dropped
  }
  event.size = sizeof event;
  event.msg_id = entry.id;
  event.kind = entry.kind;
  event.scope = entry.scope;
  event.bytes = bytes;
  FillFromRoles(entry, args, count, event);
  events.Account(entry, timed ? sys_GetTickCount() : 0, event);

  // The event first: a host that shows texts slowly delays no event.
  events.Deliver(event);
  if (!entry.event_only) {
    if (MsgCallback callback = sink->msg_callback()) callback(event.text, sink->msg_context());
    // Verbatim: a '%' from a file name must not be formatted a second time.
    if (LogSwitchOn()) WriteTrace(kTraceInfo, nullptr, nullptr, 0, "%s", event.text);
  }
}

}  // namespace vornu
