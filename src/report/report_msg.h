// The progress-message channel: one entry of the message table, checked
// against its arguments at compile time, becomes one text for the message
// callback and the trace log and one event for the event callback.
#ifndef VORNU_REPORT_REPORT_MSG_H_
#define VORNU_REPORT_REPORT_MSG_H_

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "event_channel.h"
#include "messages.h"
#include "vornu.h"

namespace vornu {

// Where messages go: the registered text callback and its context, read by
// ReportMsg on any thread, and the event channel beside them.
class MessageSink {
 public:
  void SetMsgSink(MsgCallback callback, void* context) {
    msg_context_.store(context);
    msg_callback_.store(callback);
  }
  MsgCallback msg_callback() const { return msg_callback_.load(); }
  void* msg_context() const { return msg_context_.load(); }
  EventChannel& events() { return events_; }

 private:
  std::atomic<MsgCallback> msg_callback_{nullptr};
  std::atomic<void*> msg_context_{nullptr};
  EventChannel events_;
};

// One argument of a message, in both languages.
struct MsgArg {
  int32_t number;
  const char* text;  // GBK; null for a number
  const char* english;
};

template <typename T>
MsgArg ToMsgArg(const T& value) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, msg::Word>) {
    return {0, msg::GbkWord(value), value.english};
  } else if constexpr (msg::LetterOf<T>() == 's') {
    const char* text = value;
    if (text == nullptr) text = "";
    return {0, text, text};
  } else {
    return {static_cast<int32_t>(value), nullptr, nullptr};
  }
}

// What an event carries beyond the message's arguments.
struct ItemBytes {
  uint64_t bytes;
};

// While one lives on a thread, nothing reported on that thread goes out
// (text, trace copy or event): a plan walks with a run's code and answers
// only through its own callback. Scopes nest.
class QuietReports {
 public:
  QuietReports();
  ~QuietReports();
  QuietReports(const QuietReports&) = delete;
  QuietReports& operator=(const QuietReports&) = delete;

 private:
  bool was_quiet_;
};

// Formats the entry into a 1,024-byte buffer and delivers it: to the message
// callback and, while the log switch is on, the trace log (not for event-only
// entries), after the event callback has had it as an event. A text that is empty or
// longer than 1,023 bytes is dropped whole, event and all.
void ReportEntry(MessageSink* sink, const msg::Entry& entry, uint64_t bytes, const MsgArg* args,
                 int count);

template <typename... Args>
void ReportMsg(MessageSink* sink, msg::Checked<std::type_identity_t<Args>...> entry,
               const Args&... args) {
  const MsgArg converted[] = {ToMsgArg(args)..., MsgArg{}};
  ReportEntry(sink, entry.entry(), 0, converted, static_cast<int>(sizeof...(Args)));
}

// The same for an item whose size the event carries.
template <typename... Args>
void ReportMsg(MessageSink* sink, ItemBytes bytes,
               msg::Checked<std::type_identity_t<Args>...> entry, const Args&... args) {
  const MsgArg converted[] = {ToMsgArg(args)..., MsgArg{}};
  ReportEntry(sink, entry.entry(), bytes.bytes, converted, static_cast<int>(sizeof...(Args)));
}

}  // namespace vornu

#endif  // VORNU_REPORT_REPORT_MSG_H_
