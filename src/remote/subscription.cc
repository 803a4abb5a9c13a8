// The remote subscription to the progress messages, and the callback that
// forwards each message to the subscribed peer.
#include <cstring>
#include <string>

#include "outbox.h"
#include "remote_io.h"
#include "remote_procs.h"
#include "vornu.h"

namespace vornu::remote {

namespace {

// Texts held for a subscriber that falls behind, at most 1,023 bytes each.
constexpr size_t kHeldTexts = 4096;

// The same notice the service's own watchers get.
std::string LostNotice(size_t lost) {
  return "vornu: " + std::to_string(lost) + " earlier messages lost (this watcher fell behind)";
}

// The one parameter is the text with its terminating zero byte.
void SendText(tromvel_peer peer, const std::string& text) {
  CallPeer(peer, "TaskRecall", text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

Outbox& TextOutbox() {
  // Its sender ends in CloseMessageOutboxes.
  static ResidentOutbox outbox(&SendText, kHeldTexts, &LostNotice);
  return outbox.get();
}

}  // namespace

int32_t VORNU_CALL SubscribeHandler(tromvel_call_handle call) {
  int32_t subscribe = 0;
  if (const int32_t status = PopParams(call, &subscribe, 4)) return status;
  tromvel_peer peer = CallerOf(call);
  // The peer handle is the context in both cases, as the host's is.
  PushInt(call, vornu_regist_msg(subscribe != 0 ? &RemoteMsgSink : nullptr, peer));
  return 0;
}

// Only queues: the reporting thread may be the worker, or hold the rule lock.
void VORNU_CALL RemoteMsgSink(const char* text, void* peer) {
  if (text == nullptr) return;
  TextOutbox().Post(peer, text);
}

void CloseMessageOutboxes(uint32_t timeout_ms) {
  TextOutbox().Close(timeout_ms);
  CloseEventOutbox(timeout_ms);
}

}  // namespace vornu::remote
