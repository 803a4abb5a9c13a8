// The functions of the three host libraries as the module calls them. The
// module loads the libraries by name and looks each function up; the host
// libraries of this repository implement these signatures.
#ifndef VORNU_HOSTLIBS_HOSTLIB_API_H_
#define VORNU_HOSTLIBS_HOSTLIB_API_H_

#include <stdint.h>

#include "vornu.h"  // VORNU_CALL, the Windows standard calling convention

#if defined(HOSTLIB_BUILDING) && !defined(_WIN32)
#define HOSTLIB_API __attribute__((visibility("default")))
#else
#define HOSTLIB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// --- mirdel: host configuration ---------------------------------------------

// The value stored under key `key` of section `section`, or null. The text
// stays valid until the library is unloaded.
typedef const char*(VORNU_CALL* get_sys_cfg_fn)(const char* key, const char* section);
// The folder of the host's trace log, or null.
typedef const char*(VORNU_CALL* get_log_path_fn)(void);

// --- pemra: trace log -------------------------------------------------------

// Appends text (at most 1,023 bytes) as one line at the given level.
// 0 on success, negative on failure.
typedef int32_t(VORNU_CALL* traces_fn)(int32_t level, const char* text);

// --- tromvel: remote calls ----------------------------------------------------

typedef void* tromvel_call_handle;
typedef void* tromvel_peer;
typedef int32_t(VORNU_CALL* RemoteHandler)(tromvel_call_handle call);
typedef int32_t(VORNU_CALL* proxy_regist_fun_fn)(const char* name, RemoteHandler handler);
typedef void*(VORNU_CALL* tromvel_call_fn)(tromvel_peer peer, const char* name, const void* d1,
                                           uint32_t s1, const void* d2, uint32_t s2, const void* d3,
                                           uint32_t s3, const void* d4, uint32_t s4, const void* d5,
                                           uint32_t s5, const void* d6, uint32_t s6);
typedef void(VORNU_CALL* free_tromvel_fn)(void* result);
typedef tromvel_peer(VORNU_CALL* get_tromvel_fn)(tromvel_call_handle call);
typedef int32_t(VORNU_CALL* tromvel_is_connected_fn)(tromvel_peer peer);
typedef int32_t(VORNU_CALL* tromvel_push_param_fn)(tromvel_call_handle call, const void* d1,
                                                   uint32_t s1, const void* d2, uint32_t s2,
                                                   const void* d3, uint32_t s3, const void* d4,
                                                   uint32_t s4, const void* d5, uint32_t s5,
                                                   const void* d6, uint32_t s6);
typedef int32_t(VORNU_CALL* tromvel_pop_param_fn)(tromvel_call_handle call, void* b1, uint32_t s1,
                                                  void* b2, uint32_t s2, void* b3, uint32_t s3,
                                                  void* b4, uint32_t s4, void* b5, uint32_t s5,
                                                  void* b6, uint32_t s6);
typedef int32_t(VORNU_CALL* tromvel_push_string_fn)(tromvel_call_handle call, const char* text);
typedef int32_t(VORNU_CALL* tromvel_pop_string_fn)(tromvel_call_handle call, char* out,
                                                   uint32_t size);
// Gives a procedure registered with proxy_regist_fun a second, quick handler
// that the library calls on its I/O thread as soon as the call is read,
// sparing the hand-over to a worker. It must answer without waiting: no
// lock it cannot take at once, no I/O, no call. When it cannot, it returns
// TROMVEL_DEFER: what it read and pushed is forgotten and the procedure's own
// handler runs on a worker as usual. For such a procedure the policy too is
// asked on the I/O thread and must answer without waiting. A null handler
// removes it. 0, or -1 for a procedure that is not registered.
typedef int32_t(VORNU_CALL* proxy_regist_quick_fn)(const char* name, RemoteHandler handler);

// --- tromvel: serving, connecting and reading results -------------------------
//
// Not looked up by the module: a host calls these to serve the procedures the
// module registers, and a client calls them to reach a service. The wire
// format and the limits are described in docs/remote-protocol.md.
//
// Endpoints: "unix:PATH" or "tcp:PORT" (bound to 127.0.0.1) or
// "tcp:HOST:PORT" (a numeric address); on Windows "pipe:NAME", the named
// pipe \\.\pipe\vornu-NAME, instead of "unix:". Null or "" is
// "unix:data/vornu.sock", below the current directory, and "pipe:default"
// on Windows. A TCP endpoint needs token_file: a regular
// file of mode 0600 (no group or other bits) owned by the process's user,
// holding the token (1..256 bytes, a final newline is dropped).

// Starts serving on endpoint. 0 on success; negative when the endpoint is bad,
// the token file is unfit, the address is in use or the library already
// serves. Calls are delivered on the library's worker threads (quick handlers on its I/O threads).
typedef int32_t(VORNU_CALL* tromvel_listen_fn)(const char* endpoint, const char* token_file);
// Lets the members of a group (by name, or a decimal id) use the unix socket
// of the next tromvel_listen too: the socket file gets that group and mode
// 0660, and a peer is admitted when its user is ours or root, or when the
// group is its primary or one of its supplementary groups. Null or "" (the
// default) keeps the socket to our user and root. 0, or -1 for an unknown
// group.
typedef int32_t(VORNU_CALL* tromvel_set_socket_group_fn)(const char* group);
// Stops serving: closes the listener and every accepted connection, and
// returns once no handler runs any more. 0, or -1 when it was not serving.
typedef int32_t(VORNU_CALL* tromvel_shutdown_fn)(void);
// The endpoint being served, as text (the port filled in for "tcp:...:0").
// 0 on success, -1 when not serving or when it does not fit in size bytes.
typedef int32_t(VORNU_CALL* tromvel_endpoint_fn)(char* out, uint32_t size);
// Connects to a service; null when it cannot be reached or refuses the peer.
// The connection also carries the service's calls to this process.
typedef tromvel_peer(VORNU_CALL* tromvel_connect_fn)(const char* endpoint, const char* token_file);
// Closes a connection made by tromvel_connect; the handle is dead afterwards.
typedef void(VORNU_CALL* tromvel_close_fn)(tromvel_peer peer);
// The longest wait of tromvel_call in milliseconds; 0 restores the default
// (10,000). A peer that does not answer in time is disconnected.
typedef void(VORNU_CALL* tromvel_set_call_timeout_fn)(uint32_t milliseconds);
// A result of tromvel_call: the handler's status, the library's error
// (TROMVEL_ERROR_*), the number of reply values and each value's bytes.
typedef int32_t(VORNU_CALL* tromvel_result_status_fn)(const void* result);
typedef int32_t(VORNU_CALL* tromvel_result_error_fn)(const void* result);
typedef uint32_t(VORNU_CALL* tromvel_result_count_fn)(const void* result);
// Null when index is out of range; *size receives the value's size.
typedef const void*(VORNU_CALL* tromvel_result_value_fn)(const void* result, uint32_t index,
                                                         uint32_t* size);

// --- tromvel: rights per peer -------------------------------------------------
//
// Who an accepted peer is. privileged: root, the service's own user, or a TCP
// peer that showed the token. has_user: uid, gid and the supplementary
// groups are known (a Unix-socket peer).
typedef struct tromvel_peer_info {
  int32_t privileged;
  int32_t has_user;
  uint32_t uid;
  uint32_t gid;
  uint32_t group_count;
  const uint32_t* groups;
} tromvel_peer_info;
// Decides whether an accepted peer's call may run, on a worker thread (the I/O thread for a
// procedure with a quick handler), before any handler: 0 lets it run; any other value refuses it,
// and the caller gets TROMVEL_ERROR_REFUSED with that value as status. It may read the call's
// parameters with tromvel_param (the handler still pops them all).
typedef int32_t(VORNU_CALL* tromvel_policy_fn)(const char* procedure, tromvel_call_handle call,
                                               const tromvel_peer_info* peer, void* context);
// Installs the policy (null removes it). Without one, a privileged peer may
// call every procedure and any other peer (a socket-group member) none.
typedef void(VORNU_CALL* tromvel_set_policy_fn)(tromvel_policy_fn policy, void* context);
// The call's parameter at index (0-based) without taking it, or null past
// the last; *size receives its size. Valid while the call is.
typedef const void*(VORNU_CALL* tromvel_param_fn)(tromvel_call_handle call, uint32_t index,
                                                  uint32_t* size);

enum {
  TROMVEL_ERROR_NONE = 0,          // the handler ran; its status and values follow
  TROMVEL_ERROR_NO_PROCEDURE = 1,  // no procedure of that name is registered
  TROMVEL_ERROR_REPLY_TOO_LARGE = 2,
  TROMVEL_ERROR_REFUSED = 3  // the peer may not call this procedure; no handler ran
};

// Failure codes of tromvel_pop_param, tromvel_pop_string and the push
// functions; a handler returns them as its status.
enum {
  TROMVEL_BAD_ARGUMENT = -1,    // null handle, or a used pair after an unused one
  TROMVEL_COUNT_MISMATCH = -2,  // the call has another number of parameters
  TROMVEL_SIZE_MISMATCH = -3,   // a parameter has another size
  TROMVEL_NOT_TEXT = -4,        // pop_string: not one zero-terminated text that fits
  TROMVEL_TOO_LARGE = -5,       // push: the reply would exceed the frame limit
  TROMVEL_REFUSED = -6,         // status of a call refused without a policy
  TROMVEL_DEFER = -7            // quick handler: run the procedure's own handler instead
};

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VORNU_HOSTLIBS_HOSTLIB_API_H_
