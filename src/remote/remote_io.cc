/*
 * Wraps the bound library's calls for the handlers and the outgoing calls. Each function first
 * tests the slots it needs, so a missing one becomes a status, a null peer or no action. The
 * unused parameter pairs of the library's functions are filled with null and 0.
 */
#include "remote_io.h"

#include <cstring>

#include "host_libs.h"
#include "vornu.h"

namespace vornu::remote {

int32_t PopParams(tromvel_call_handle call, void* first, uint32_t first_size, void* second,
                  uint32_t second_size) {
  const tromvel_pop_param_fn pop = HostLibs().remote.tromvel_pop_param;
  if (pop == nullptr) return VORNU_NO_PARAM_FN;
  return pop(call, first, first_size, second, second_size, nullptr, 0, nullptr, 0, nullptr, 0,
             nullptr, 0);
}

int32_t PopText(tromvel_call_handle call, std::string* text, uint32_t max_bytes) {
  const tromvel_pop_string_fn pop = HostLibs().remote.tromvel_pop_string;
  if (pop == nullptr) return VORNU_NO_PARAM_FN;
  // One byte beyond the limit for the terminating zero: a limit of 1,048,576 makes a buffer of
  // 1,048,577.
  text->assign(max_bytes + 1, '\0');
  // The text's length, or a failure code below 0.
  const int32_t status = pop(call, text->data(), max_bytes + 1);
  if (status < 0) return status;
  // Drops the unused rest of the buffer, so that size() is the text's own length.
  text->resize(std::strlen(text->c_str()));
  return 0;
}

void PushValue(tromvel_call_handle call, const void* data, uint32_t size) {
  const tromvel_push_param_fn push = HostLibs().remote.tromvel_push_param;
  if (push == nullptr) return;
  push(call, data, size, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
}

tromvel_peer CallerOf(tromvel_call_handle call) {
  const get_tromvel_fn peer_of = HostLibs().remote.get_tromvel;
  return peer_of != nullptr ? peer_of(call) : nullptr;
}

void CallPeer(tromvel_peer peer, const char* name, const void* data, uint32_t size) {
  const RemoteLibrary& library = HostLibs().remote;
  if (library.tromvel_is_connected == nullptr || library.tromvel_is_connected(peer) == 0) return;
  if (library.tromvel_call == nullptr) return;
  void* result = library.tromvel_call(peer, name, data, size, nullptr, 0, nullptr, 0, nullptr, 0,
                                      nullptr, 0, nullptr, 0);
  // The result belongs to this side and is freed unread.
  if (result != nullptr && library.free_tromvel != nullptr) library.free_tromvel(result);
}

}  // namespace vornu::remote
