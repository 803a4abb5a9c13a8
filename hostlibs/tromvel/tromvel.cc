// Exports of libtromvel. No exception leaves them: failures are codes.
#include <cstring>
#include <type_traits>

#include "call.h"
#include "hostlib_api.h"
#include "runtime.h"

namespace {

using tromvel::CallResult;
using tromvel::IncomingCall;
using tromvel::Pair;
using tromvel::Runtime;

// The handle is the IncomingCall's own address and the cast checks nothing, so it must only be
// used while that call exists.
IncomingCall* CallOf(tromvel_call_handle call) { return static_cast<IncomingCall*>(call); }
const CallResult* ResultOf(const void* result) { return static_cast<const CallResult*>(result); }

}  // namespace

extern "C" {

HOSTLIB_API int32_t VORNU_CALL proxy_regist_fun(const char* name, RemoteHandler handler) {
  try {
    return Runtime::Instance().Register(name, handler);
  } catch (...) {
    return -1;
  }
}

HOSTLIB_API int32_t VORNU_CALL proxy_regist_quick(const char* name, RemoteHandler handler) {
  try {
    return Runtime::Instance().RegisterQuick(name, handler);
  } catch (...) {
    return -1;
  }
}

// The caller owns the returned CallResult and must give it to free_tromvel. Null means that there
// is no result at all, as with a bad name or parameter, an unknown peer or an exception; otherwise
// the tromvel_result functions read the outcome.
HOSTLIB_API void* VORNU_CALL tromvel_call(tromvel_peer peer, const char* name, const void* d1,
                                          uint32_t s1, const void* d2, uint32_t s2, const void* d3,
                                          uint32_t s3, const void* d4, uint32_t s4, const void* d5,
                                          uint32_t s5, const void* d6, uint32_t s6) {
  try {
    if (name == nullptr) return nullptr;
    const size_t name_length = std::strlen(name);
    // Name and parameters are checked before the runtime is asked for anything, so a malformed
    // call never reaches a connection.
    if (name_length == 0 || name_length > tromvel::wire::kMaxNameLength) return nullptr;
    const Pair pairs[6] = {{d1, s1}, {d2, s2}, {d3, s3}, {d4, s4}, {d5, s5}, {d6, s6}};
    tromvel::wire::Value params[6];
    size_t count = 0;
    for (const Pair& pair : pairs) {
      // Null with size 0 marks an unused slot, which is skipped, and later parameters move up:
      // with d1 and d3 given and d2 null, d3 arrives at index 1. Null with a size is an error. A
      // pointer with size 0 counts as a parameter, an empty one.
      if (pair.data == nullptr && pair.size != 0) return nullptr;
      if (pair.data == nullptr) continue;
      params[count++] = {static_cast<const uint8_t*>(pair.data), pair.size};
    }
    Runtime& runtime = Runtime::Instance();
    // Holding the shared_ptr keeps the connection object alive until Call returns, even if the
    // runtime drops the peer meanwhile.
    const std::shared_ptr<tromvel::Connection> connection = runtime.FindPeer(peer);
    if (connection == nullptr) return nullptr;
    // release hands the result over to the caller as a bare pointer; from here on only
    // free_tromvel deletes it.
    return connection->Call({name, name_length}, {params, count}, runtime.CallTimeout()).release();
  } catch (...) {
    return nullptr;
  }
}

// The cast back to CallResult is needed for its destructor to run. Null is allowed, since deleting
// a null pointer does nothing.
HOSTLIB_API void VORNU_CALL free_tromvel(void* result) { delete static_cast<CallResult*>(result); }

// Gives a handler the peer its call came from, in the form that tromvel_call takes, so that it can
// call back.
HOSTLIB_API tromvel_peer VORNU_CALL get_tromvel(tromvel_call_handle call) {
  if (call == nullptr) return nullptr;
  return Runtime::Instance().PeerOf(CallOf(call)->connection());
}

HOSTLIB_API int32_t VORNU_CALL tromvel_is_connected(tromvel_peer peer) {
  try {
    // The runtime's lookup decides: a peer it does not find counts as not connected, and so does
    // an exception.
    return Runtime::Instance().FindPeer(peer) != nullptr ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Unlike tromvel_call, this passes all six pairs on as they are, unused ones included, and leaves
// judging them to Push. An exception is reported as TROMVEL_TOO_LARGE.
HOSTLIB_API int32_t VORNU_CALL tromvel_push_param(tromvel_call_handle call, const void* d1,
                                                  uint32_t s1, const void* d2, uint32_t s2,
                                                  const void* d3, uint32_t s3, const void* d4,
                                                  uint32_t s4, const void* d5, uint32_t s5,
                                                  const void* d6, uint32_t s6) {
  if (call == nullptr) return TROMVEL_BAD_ARGUMENT;
  const Pair pairs[6] = {{d1, s1}, {d2, s2}, {d3, s3}, {d4, s4}, {d5, s5}, {d6, s6}};
  try {
    return CallOf(call)->Push(pairs);
  } catch (...) {
    return TROMVEL_TOO_LARGE;
  }
}

#ifndef TROMVEL_WITHOUT_POP_PARAM
// The pairs name the caller's buffers here, in the same order as for a push. The type check at the
// end of the file stands under the same condition as this function.
HOSTLIB_API int32_t VORNU_CALL tromvel_pop_param(tromvel_call_handle call, void* b1, uint32_t s1,
                                                 void* b2, uint32_t s2, void* b3, uint32_t s3,
                                                 void* b4, uint32_t s4, void* b5, uint32_t s5,
                                                 void* b6, uint32_t s6) {
  if (call == nullptr) return TROMVEL_BAD_ARGUMENT;
  const Pair pairs[6] = {{b1, s1}, {b2, s2}, {b3, s3}, {b4, s4}, {b5, s5}, {b6, s6}};
  return CallOf(call)->Pop(pairs);
}
#endif

HOSTLIB_API int32_t VORNU_CALL tromvel_push_string(tromvel_call_handle call, const char* text) {
  if (call == nullptr || text == nullptr) return TROMVEL_BAD_ARGUMENT;
  // The terminating zero is sent too: "abc" becomes 4 bytes and an empty string 1, so a string is
  // never an empty value. The other five pairs keep their defaults.
  const Pair pairs[6] = {{text, static_cast<uint32_t>(std::strlen(text) + 1)}};
  try {
    return CallOf(call)->Push(pairs);
  } catch (...) {
    return TROMVEL_TOO_LARGE;
  }
}

HOSTLIB_API int32_t VORNU_CALL tromvel_pop_string(tromvel_call_handle call, char* out,
                                                  uint32_t size) {
  if (call == nullptr) return TROMVEL_BAD_ARGUMENT;
  return CallOf(call)->PopString(out, size);
}

HOSTLIB_API int32_t VORNU_CALL tromvel_listen(const char* endpoint, const char* token_file) {
  try {
    return Runtime::Instance().Listen(endpoint, token_file);
  } catch (...) {
    // An exception has its own code here, not the -1 that the other runtime calls return.
    return -5;
  }
}

HOSTLIB_API int32_t VORNU_CALL tromvel_set_socket_group(const char* group) {
  try {
    return Runtime::Instance().SetSocketGroup(group);
  } catch (...) {
    return -1;
  }
}

HOSTLIB_API void VORNU_CALL tromvel_set_policy(tromvel_policy_fn policy, void* context) {
  try {
    // There is no return value to carry a failure, so an exception simply ends here.
    Runtime::Instance().SetPolicy(policy, context);
  } catch (...) {
  }
}

HOSTLIB_API const void* VORNU_CALL tromvel_param(tromvel_call_handle call, uint32_t index,
                                                 uint32_t* size) {
  if (call == nullptr) return nullptr;
  const tromvel::wire::Value* value = CallOf(call)->Param(index);
  if (value == nullptr) return nullptr;
  // Written only when there is a value; when null is returned, the caller's variable keeps what it
  // held.
  if (size != nullptr) *size = static_cast<uint32_t>(value->size());
  // An empty value may have a null data pointer. The address of this byte stands in for it, so
  // null keeps meaning "no such parameter"; with size 0 there is nothing to read behind it.
  static const uint8_t kEmpty = 0;
  return value->empty() ? &kEmpty : value->data();
}

HOSTLIB_API int32_t VORNU_CALL tromvel_shutdown(void) {
  try {
    return Runtime::Instance().Shutdown();
  } catch (...) {
    return -1;
  }
}

HOSTLIB_API int32_t VORNU_CALL tromvel_endpoint(char* out, uint32_t size) {
  try {
    return Runtime::Instance().BoundEndpoint(out, size);
  } catch (...) {
    return -1;
  }
}

// The handle returned is the one that tromvel_call, tromvel_is_connected and tromvel_close take.
// Null also covers an exception.
HOSTLIB_API tromvel_peer VORNU_CALL tromvel_connect(const char* endpoint, const char* token_file) {
  try {
    return Runtime::Instance().Connect(endpoint, token_file);
  } catch (...) {
    return nullptr;
  }
}

HOSTLIB_API void VORNU_CALL tromvel_close(tromvel_peer peer) {
  try {
    Runtime::Instance().ClosePeer(peer);
  } catch (...) {
  }
}

HOSTLIB_API void VORNU_CALL tromvel_set_call_timeout(uint32_t milliseconds) {
  // tromvel_call asks the runtime for the timeout at each call instead of keeping one per peer.
  Runtime::Instance().SetCallTimeout(milliseconds);
}

// A null result reads as 0 here and in tromvel_result_error, so callers must test the pointer
// itself to tell a missing result from a status of 0.
HOSTLIB_API int32_t VORNU_CALL tromvel_result_status(const void* result) {
  return result == nullptr ? 0 : ResultOf(result)->status;
}

HOSTLIB_API int32_t VORNU_CALL tromvel_result_error(const void* result) {
  return result == nullptr ? 0 : ResultOf(result)->error;
}

// Null counts as no values, so a loop over the count simply does not run.
HOSTLIB_API uint32_t VORNU_CALL tromvel_result_count(const void* result) {
  return result == nullptr ? 0 : static_cast<uint32_t>(ResultOf(result)->values.size());
}

HOSTLIB_API const void* VORNU_CALL tromvel_result_value(const void* result, uint32_t index,
                                                        uint32_t* size) {
  // Indexes start at 0: with two values, 0 and 1 are valid and 2 gives null. In that case size is
  // not written.
  if (result == nullptr || index >= ResultOf(result)->values.size()) return nullptr;
  const tromvel::wire::Value& value = ResultOf(result)->values[index];
  if (size != nullptr) *size = static_cast<uint32_t>(value.size());
  // An empty value still gets a pointer, so null always means "no value".
  static const uint8_t kEmpty = 0;
  return value.empty() ? &kEmpty : value.data();
}

}  // extern "C"

// The exports match the types the module and the clients call through.
static_assert(std::is_same_v<decltype(&proxy_regist_fun), proxy_regist_fun_fn>);
// The comparison is exact, so a parameter or return type changed on one side only stops the build,
// instead of passing wrong arguments through a function pointer at run time.
static_assert(std::is_same_v<decltype(&proxy_regist_quick), proxy_regist_quick_fn>);
static_assert(std::is_same_v<decltype(&tromvel_call), tromvel_call_fn>);
static_assert(std::is_same_v<decltype(&free_tromvel), free_tromvel_fn>);
static_assert(std::is_same_v<decltype(&get_tromvel), get_tromvel_fn>);
static_assert(std::is_same_v<decltype(&tromvel_is_connected), tromvel_is_connected_fn>);
static_assert(std::is_same_v<decltype(&tromvel_push_param), tromvel_push_param_fn>);
#ifndef TROMVEL_WITHOUT_POP_PARAM
static_assert(std::is_same_v<decltype(&tromvel_pop_param), tromvel_pop_param_fn>);
#endif
static_assert(std::is_same_v<decltype(&tromvel_push_string), tromvel_push_string_fn>);
static_assert(std::is_same_v<decltype(&tromvel_pop_string), tromvel_pop_string_fn>);
static_assert(std::is_same_v<decltype(&tromvel_listen), tromvel_listen_fn>);
static_assert(std::is_same_v<decltype(&tromvel_set_socket_group), tromvel_set_socket_group_fn>);
static_assert(std::is_same_v<decltype(&tromvel_shutdown), tromvel_shutdown_fn>);
static_assert(std::is_same_v<decltype(&tromvel_set_policy), tromvel_set_policy_fn>);
static_assert(std::is_same_v<decltype(&tromvel_param), tromvel_param_fn>);
static_assert(std::is_same_v<decltype(&tromvel_endpoint), tromvel_endpoint_fn>);
static_assert(std::is_same_v<decltype(&tromvel_connect), tromvel_connect_fn>);
static_assert(std::is_same_v<decltype(&tromvel_close), tromvel_close_fn>);
static_assert(std::is_same_v<decltype(&tromvel_set_call_timeout), tromvel_set_call_timeout_fn>);
static_assert(std::is_same_v<decltype(&tromvel_result_status), tromvel_result_status_fn>);
static_assert(std::is_same_v<decltype(&tromvel_result_error), tromvel_result_error_fn>);
static_assert(std::is_same_v<decltype(&tromvel_result_count), tromvel_result_count_fn>);
static_assert(std::is_same_v<decltype(&tromvel_result_value), tromvel_result_value_fn>);
