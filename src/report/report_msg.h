// The progress-message channel.
#ifndef VORNU_REPORT_REPORT_MSG_H_
#define VORNU_REPORT_REPORT_MSG_H_

#include <atomic>

#include "vornu.h"

namespace vornu {

// Where messages go: the registered callback and its context, read by
// ReportMsg on any thread.
class MessageSink {
 public:
  void SetMsgSink(MsgCallback callback, void* context) {
    msg_context_.store(context);
    msg_callback_.store(callback);
  }
  MsgCallback msg_callback() const { return msg_callback_.load(); }
  void* msg_context() const { return msg_context_.load(); }

 private:
  std::atomic<MsgCallback> msg_callback_{nullptr};
  std::atomic<void*> msg_context_{nullptr};
};

// Formats one message into a 1,024-byte stack buffer and delivers it to the
// sink's callback and, while the log switch is on, to the trace log.
// An empty message, or one longer than 1,023 bytes, is dropped whole.
void ReportMsg(const MessageSink* sink, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace vornu

#endif  // VORNU_REPORT_REPORT_MSG_H_
