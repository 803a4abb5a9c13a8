#include "report_msg.h"

#include <charconv>
#include <cstring>

#include "host_libs.h"
#include "kelpra.h"
#include "trace.h"

namespace vornu {

namespace {

constexpr size_t kMessageBufferSize = 1024;

// The decimal text of a message's number.
struct Number {
  char digits[16];
  size_t length;
  explicit Number(int32_t value)
      : length(static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr -
                                   digits)) {}
};

// Formats one of the table's formats (only %d, %s and %%) with the arguments
// in one language; false when the result does not fit. What did fit stays
// in out, terminated: the format's own text as far as it goes, each
// argument whole or not at all.
bool Format(char* out, size_t size, const char* format, const MsgArg* args, bool english) {
  size_t length = 0;
  const auto put = [&](const char* text, size_t n, bool whole) {
    const bool fits = length + n < size;
    if (fits || !whole) {
      const size_t taken = fits ? n : size - 1 - length;
      std::memcpy(out + length, text, taken);
      length += taken;
    }
    out[length] = '\0';
    return fits;
  };
  int next = 0;
  for (const char* at = format;;) {
    const char* percent = std::strchr(at, '%');
    const size_t literal = percent != nullptr ? static_cast<size_t>(percent - at) : std::strlen(at);
    if (!put(at, literal, false)) return false;
    if (percent == nullptr) break;
    at = percent + 2;  // past the conversion
    if (percent[1] == '%') {
      if (!put("%", 1, false)) return false;
      continue;
    }
    const MsgArg& arg = args[next++];
    if (arg.text != nullptr) {
      const char* text = english ? arg.english : arg.text;
      if (!put(text, std::strlen(text), true)) return false;
    } else {
      const Number number(arg.number);
      if (!put(number.digits, number.length, true)) return false;
    }
  }
  return true;
}

// The length of Format's GBK result, unbounded.
size_t FormattedLength(const char* format, const MsgArg* args) {
  size_t length = 0;
  int next = 0;
  for (const char* at = format;;) {
    const char* percent = std::strchr(at, '%');
    if (percent == nullptr) return length + std::strlen(at);
    length += static_cast<size_t>(percent - at);
    at = percent + 2;
    if (percent[1] == '%') {
      ++length;
      continue;
    }
    const MsgArg& arg = args[next++];
    length += arg.text != nullptr ? std::strlen(arg.text) : Number(arg.number).length;
  }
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
