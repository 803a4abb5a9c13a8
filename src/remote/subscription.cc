// The remote subscription to the progress messages, and the callback that
// forwards each message to the subscribed peer.
#include <cstring>

#include "remote_io.h"
#include "remote_procs.h"
#include "vornu.h"

namespace vornu::remote {

int32_t VORNU_CALL SubscribeHandler(tromvel_call_handle call) {
  int32_t subscribe = 0;
  if (const int32_t status = PopParams(call, &subscribe, 4)) return status;
  tromvel_peer peer = CallerOf(call);
  // The peer handle is the context in both cases, as the host's is.
  PushInt(call, vornu_regist_msg(subscribe != 0 ? &RemoteMsgSink : nullptr, peer));
  return 0;
}

// Runs on the thread that produced the message and waits for the peer; the
// library bounds that wait and drops a peer that does not answer, so a stuck
// subscriber costs a run one bounded wait, not every message.
void VORNU_CALL RemoteMsgSink(const char* text, void* peer) {
  if (text == nullptr) return;
  CallPeer(peer, "TaskRecall", text, static_cast<uint32_t>(std::strlen(text) + 1));
}

}  // namespace vornu::remote
