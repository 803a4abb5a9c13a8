// The remote subscription to the events, and the callback that forwards each
// event to the subscribed peer through its remote function "TaskEvent".
#include <atomic>
#include <cstddef>
#include <string>

#include "outbox.h"
#include "remote_io.h"
#include "remote_procs.h"
#include "vornu_ext.h"

namespace vornu::remote {

namespace {

// The record size the subscribed peer reads: each event goes out as exactly
// that many bytes, the record's first bytes and zeros beyond the ones this
// module fills, so a peer built for a smaller or a larger record reads it
// with one fixed-size parameter and learns the filled size from its first
// field.
std::atomic<uint32_t> g_peer_record_size{sizeof(VornuxEvent)};

constexpr uint32_t kSmallestRecord = offsetof(VornuxEvent, path);
constexpr uint32_t kLargestRecord = 65536;
// Events held for a subscriber that falls behind, each as this module fills it.
constexpr size_t kHeldEvents = 1024;

// The record cut or zero-filled to the size the peer reads.
void SendEvent(tromvel_peer peer, const std::string& event) {
  const uint32_t size = g_peer_record_size.load();
  std::string record = event.substr(0, size);
  record.resize(size, '\0');
  CallPeer(peer, "TaskEvent", record.data(), size);
}

Outbox& EventOutbox() {
  // Its sender ends in CloseEventOutbox. Lost events are not told: a
  // record has no room for a notice; the text subscriber has it.
  static ResidentOutbox outbox(&SendEvent, kHeldEvents, nullptr);
  return outbox.get();
}

}  // namespace

int32_t VORNU_CALL EventSubscribeHandler(tromvel_call_handle call) {
  uint32_t record_size = 0;
  if (const int32_t status = PopParams(call, &record_size, 4)) return status;
  if (record_size != 0 && (record_size < kSmallestRecord || record_size > kLargestRecord)) {
    PushInt(call, VORNU_FAIL);
    return 0;
  }
  tromvel_peer peer = CallerOf(call);
  // Refused while a worker runs: the size is only stored with the callback.
  const int32_t result = vornux_regist_event(record_size != 0 ? &RemoteEventSink : nullptr, peer);
  if (result == VORNU_OK && record_size != 0) g_peer_record_size.store(record_size);
  PushInt(call, result);
  return 0;
}

// As RemoteMsgSink: only queues.
void VORNU_CALL RemoteEventSink(const VornuxEvent* event, void* peer) {
  if (event == nullptr) return;
  EventOutbox().Post(peer, std::string(reinterpret_cast<const char*>(event), sizeof *event));
}

void CloseEventOutbox(uint32_t timeout_ms) { EventOutbox().Close(timeout_ms); }

}  // namespace vornu::remote
