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

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // VORNU_HOSTLIBS_HOSTLIB_API_H_
