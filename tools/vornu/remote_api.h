// The remote-call library's functions, linked directly by the command.
#ifndef VORNU_TOOLS_VORNU_REMOTE_API_H_
#define VORNU_TOOLS_VORNU_REMOTE_API_H_

#include "hostlib_api.h"

extern "C" {
int32_t VORNU_CALL proxy_regist_fun(const char* name, RemoteHandler handler);
void* VORNU_CALL tromvel_call(tromvel_peer peer, const char* name, const void* d1, uint32_t s1,
                              const void* d2, uint32_t s2, const void* d3, uint32_t s3,
                              const void* d4, uint32_t s4, const void* d5, uint32_t s5,
                              const void* d6, uint32_t s6);
void VORNU_CALL free_tromvel(void* result);
tromvel_peer VORNU_CALL get_tromvel(tromvel_call_handle call);
int32_t VORNU_CALL tromvel_is_connected(tromvel_peer peer);
int32_t VORNU_CALL tromvel_push_param(tromvel_call_handle call, const void* d1, uint32_t s1,
                                      const void* d2, uint32_t s2, const void* d3, uint32_t s3,
                                      const void* d4, uint32_t s4, const void* d5, uint32_t s5,
                                      const void* d6, uint32_t s6);
int32_t VORNU_CALL tromvel_pop_param(tromvel_call_handle call, void* b1, uint32_t s1, void* b2,
                                     uint32_t s2, void* b3, uint32_t s3, void* b4, uint32_t s4,
                                     void* b5, uint32_t s5, void* b6, uint32_t s6);
int32_t VORNU_CALL tromvel_push_string(tromvel_call_handle call, const char* text);
int32_t VORNU_CALL tromvel_pop_string(tromvel_call_handle call, char* out, uint32_t size);
int32_t VORNU_CALL tromvel_listen(const char* endpoint, const char* token_file);
int32_t VORNU_CALL tromvel_set_socket_group(const char* group);
int32_t VORNU_CALL tromvel_shutdown(void);
void VORNU_CALL tromvel_set_policy(tromvel_policy_fn policy, void* context);
const void* VORNU_CALL tromvel_param(tromvel_call_handle call, uint32_t index, uint32_t* size);
int32_t VORNU_CALL tromvel_endpoint(char* out, uint32_t size);
tromvel_peer VORNU_CALL tromvel_connect(const char* endpoint, const char* token_file);
void VORNU_CALL tromvel_close(tromvel_peer peer);
void VORNU_CALL tromvel_set_call_timeout(uint32_t milliseconds);
int32_t VORNU_CALL tromvel_result_status(const void* result);
int32_t VORNU_CALL tromvel_result_error(const void* result);
uint32_t VORNU_CALL tromvel_result_count(const void* result);
const void* VORNU_CALL tromvel_result_value(const void* result, uint32_t index, uint32_t* size);
}

// The service's own procedures, beside the module's vornu_* ones.
namespace vornu::cli::procedure {
inline constexpr char kStatus[] = "vornu_svc_status";    // () -> JSON text
inline constexpr char kRun[] = "vornu_svc_run";          // (id) -> result, module job serial
inline constexpr char kBackup[] = "vornu_svc_backup";    // (source, archive) -> result, job
inline constexpr char kRestore[] = "vornu_svc_restore";  // (archive, dir) -> result, job
inline constexpr char kPause[] = "vornu_svc_pause";      // () -> 0
inline constexpr char kResume[] = "vornu_svc_resume";    // () -> 0
inline constexpr char kStop[] = "vornu_svc_stop";        // () -> result
inline constexpr char kFlush[] = "vornu_svc_flush";      // () -> 0, once messages went out
// Replaces the module's subscription: the service keeps the module's one
// callback and fans messages out to every subscriber.
inline constexpr char kSubscribe[] = "vornu_regist_msg";
inline constexpr char kTaskRecall[] = "TaskRecall";
// The same for the events: (record size) -> result; each event then comes
// to the subscriber's "TaskEvent" as one record of that size.
inline constexpr char kSubscribeEvents[] = "vornux_regist_event";
inline constexpr char kTaskEvent[] = "TaskEvent";
}  // namespace vornu::cli::procedure

#endif  // VORNU_TOOLS_VORNU_REMOTE_API_H_
