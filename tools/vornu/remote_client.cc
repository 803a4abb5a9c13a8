/*
 * Holds one connection to the service, makes blocking calls over it and hands what the service
 * sends back to callbacks. Call packs up to six byte blocks, checks the outcome and copies the
 * answer into a Reply, whose accessors decode it. Subscribing stores the callback first, then
 * registers the handler by name, then asks the service to start. The callbacks live in
 * process-wide slots under one mutex, so a second client's subscription replaces the first one's,
 * and Unsubscribe on one client empties the slots for both.
 */
#include "remote_client.h"

#include <memory>
#include <mutex>

#include "remote_api.h"

namespace vornu::cli {

namespace {

// The process's one message receiver: "TaskRecall" is registered by name.
std::mutex g_receiver_mutex;
std::function<void(const std::string&)> g_receiver;

int32_t VORNU_CALL OnTaskRecall(tromvel_call_handle call) {
  char text[1024] = {};
  const int32_t length = tromvel_pop_string(call, text, sizeof text);
  // A negative length is passed on as the handler's status; the cast to size_t further down relies
  // on this exit.
  if (length < 0) return length;
  // Called under the lock, so that Unsubscribe waits for a delivery in
  // progress and the receiver never outlives its owner.
  std::lock_guard<std::mutex> hold(g_receiver_mutex);
  // The slot is empty before Subscribe and after Unsubscribe; a message arriving then is dropped
  // and still answered with 0.
  if (g_receiver) g_receiver(std::string(text, static_cast<size_t>(length)));
  return 0;
}

// The process's one event receiver: "TaskEvent" is registered by name.
std::function<void(const VornuxEvent&)> g_event_receiver;

int32_t VORNU_CALL OnTaskEvent(tromvel_call_handle call) {
  VornuxEvent event{};
  const int32_t status = tromvel_pop_param(call, &event, sizeof event, nullptr, 0, nullptr, 0,
                                           nullptr, 0, nullptr, 0, nullptr, 0);
  if (status != 0) return status;
  // Texts end inside their fields whatever was sent.
  event.path[sizeof event.path - 1] = '\0';
  event.text[sizeof event.text - 1] = '\0';
  event.english[sizeof event.english - 1] = '\0';
  // The same mutex guards both slots, so a slow callback holds up the other kind of delivery too.
  // A callback must not subscribe or unsubscribe itself: that would lock this non-recursive mutex
  // twice on one thread.
  std::lock_guard<std::mutex> hold(g_receiver_mutex);
  if (g_event_receiver) g_event_receiver(event);
  return 0;
}

struct ResultDeleter {
  void operator()(void* result) const { free_tromvel(result); }
};

// An empty parameter travels as null with size 0, just like a slot the caller did not fill.
const void* Data(const Bytes& bytes) { return bytes.empty() ? nullptr : bytes.data(); }
uint32_t Size(const Bytes& bytes) { return static_cast<uint32_t>(bytes.size()); }

}  // namespace

Bytes PathBlock(const std::string& gbk) {
  // With 255 bytes at most, at least one zero follows the path in the 256-byte block.
  if (gbk.size() > 255) throw RemoteError("path longer than 255 bytes: " + gbk);
  Bytes block(256, '\0');
  std::memcpy(block.data(), gbk.data(), gbk.size());
  return block;
}

int32_t Reply::Int(size_t index) const { return As<int32_t>(index); }

std::string Reply::Text(size_t index) const {
  if (index >= values.size()) throw RemoteError("the service sent a malformed reply");
  const Bytes& value = values[index];
  // Without a zero byte find returns npos, and substr then keeps the whole value.
  return value.substr(0, value.find('\0'));
}

RemoteClient::RemoteClient(const std::string& endpoint, const std::string& token_file) {
  peer_ = tromvel_connect(endpoint.c_str(), token_file.empty() ? nullptr : token_file.c_str());
  if (peer_ == nullptr) {
    throw RemoteError("cannot reach a vornu service at " + endpoint +
                      " (is `vornu serve` running there, and may this user use it?)");
  }
}

RemoteClient::~RemoteClient() {
  // Callbacks go first, so none runs while the client is torn down; the peer closes last because
  // the call below still needs it.
  Unsubscribe();
  if (events_subscribed_) {
    // Said, so that the service counts watchers that are really there.
    try {
      const uint32_t off = 0;
      Call(procedure::kSubscribeEvents, {BytesOf(off)});
    } catch (const RemoteError&) {
    }
  }
  tromvel_close(peer_);
}

void RemoteClient::Unsubscribe() {
  std::lock_guard<std::mutex> hold(g_receiver_mutex);
  g_receiver = nullptr;
  g_event_receiver = nullptr;
}

Reply RemoteClient::Call(const char* procedure, const std::vector<Bytes>& params) {
  // The array below has exactly six slots; a seventh parameter would be written past its end.
  if (params.size() > 6) throw RemoteError("too many parameters");
  Bytes p[6];
  for (size_t i = 0; i < params.size(); ++i) p[i] = params[i];
  std::unique_ptr<void, ResultDeleter> result(tromvel_call(
      peer_, procedure, Data(p[0]), Size(p[0]), Data(p[1]), Size(p[1]), Data(p[2]), Size(p[2]),
      Data(p[3]), Size(p[3]), Data(p[4]), Size(p[4]), Data(p[5]), Size(p[5])));
  if (!result) throw RemoteError(std::string("the service did not answer ") + procedure);
  // A missing result, an error on the way and a nonzero status from the handler are told apart,
  // each with its own message.
  if (const int32_t error = tromvel_result_error(result.get()); error != TROMVEL_ERROR_NONE) {
    throw RemoteError(std::string("the service does not offer ") + procedure);
  }
  if (const int32_t status = tromvel_result_status(result.get()); status != 0) {
    throw RemoteError(std::string("the service refused the parameters of ") + procedure +
                      " (status " + std::to_string(status) + ")");
  }
  Reply reply;
  const uint32_t count = tromvel_result_count(result.get());
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t size = 0;
    const void* value = tromvel_result_value(result.get(), i, &size);
    // The bytes are copied because the result they lie in is freed when Call returns.
    reply.values.emplace_back(static_cast<const char*>(value), size);
  }
  return reply;
}

void RemoteClient::Subscribe(std::function<void(const std::string&)> on_message) {
  {
    std::lock_guard<std::mutex> hold(g_receiver_mutex);
    // Filled before the service is asked, so that a message arriving during the call already finds
    // its receiver.
    g_receiver = std::move(on_message);
  }
  proxy_regist_fun(procedure::kTaskRecall, &OnTaskRecall);
  const int32_t flag = 1;
  const Reply reply = Call(procedure::kSubscribe, {BytesOf(flag)});
  if (reply.Int(0) != 0) throw RemoteError("the service refused the subscription");
  subscribed_ = true;
}

}  // namespace vornu::cli

namespace vornu::cli {

void RemoteClient::SubscribeEvents(std::function<void(const VornuxEvent&)> on_event) {
  {
    std::lock_guard<std::mutex> hold(g_receiver_mutex);
    g_event_receiver = std::move(on_event);
  }
  proxy_regist_fun(procedure::kTaskEvent, &OnTaskEvent);
  const uint32_t size = sizeof(VornuxEvent);
  const Reply reply = Call(procedure::kSubscribeEvents, {BytesOf(size)});
  if (reply.Int(0) != 0) throw RemoteError("the service refused the event subscription");
  // Set only once the service has agreed; the destructor sends its 0 to end the events only if
  // this is true.
  events_subscribed_ = true;
}

}  // namespace vornu::cli
