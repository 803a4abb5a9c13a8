// Reading a call's parameters and writing its reply through the bound
// remote-call library; a missing function is skipped as its call sites say.
#ifndef VORNU_REMOTE_REMOTE_IO_H_
#define VORNU_REMOTE_REMOTE_IO_H_

#include <cstdint>
#include <string>

#include "hostlib_api.h"

namespace vornu::remote {

// Reads the call's parameters into one or two buffers, all with one call.
// 0 when read; otherwise the handler's status: -992 when the library lacks
// tromvel_pop_param, else the library's failure code.
int32_t PopParams(tromvel_call_handle call, void* first, uint32_t first_size,
                  void* second = nullptr, uint32_t second_size = 0);

// Reads the call's next parameter, a zero-terminated text of at most
// max_bytes bytes; the status as PopParams gives it.
int32_t PopText(tromvel_call_handle call, std::string* text, uint32_t max_bytes);

// Appends one value to the reply; nothing when tromvel_push_param is missing.
void PushValue(tromvel_call_handle call, const void* data, uint32_t size);
inline void PushInt(tromvel_call_handle call, int32_t value) { PushValue(call, &value, 4); }

// The peer that made the call; null when the library lacks get_tromvel.
tromvel_peer CallerOf(tromvel_call_handle call);

// Calls the peer's remote function `name` with one parameter, on this thread,
// and drops the result. Nothing when the peer is no longer connected or the
// library lacks a function: the value is lost for that peer.
void CallPeer(tromvel_peer peer, const char* name, const void* data, uint32_t size);

}  // namespace vornu::remote

#endif  // VORNU_REMOTE_REMOTE_IO_H_
