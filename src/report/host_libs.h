// The table of the three host libraries' functions, filled by the binding at
// the module's top (host_binding.h) and read beneath it. Any library or
// function may be missing: its slot is then null and every call site skips
// the call.
#ifndef VORNU_REPORT_HOST_LIBS_H_
#define VORNU_REPORT_HOST_LIBS_H_

#include <cstdint>

#include "hostlib_api.h"
#include "kelpra.h"

namespace vornu {

struct ConfigLibrary {
  sys_handle handle = KELPRA_INVALID;
  void* files_writes = nullptr;
  void* files_save = nullptr;
  void* get_cfg = nullptr;
  void* modify_cfg = nullptr;
  get_sys_cfg_fn get_sys_cfg = nullptr;
  void* modify_sys_cfg = nullptr;
  get_log_path_fn get_log_path = nullptr;
};

struct TraceLibrary {
  sys_handle handle = KELPRA_INVALID;
  traces_fn traces = nullptr;
};

struct RemoteLibrary {
  sys_handle handle = KELPRA_INVALID;
  proxy_regist_fun_fn proxy_regist_fun = nullptr;
  tromvel_call_fn tromvel_call = nullptr;
  free_tromvel_fn free_tromvel = nullptr;
  get_tromvel_fn get_tromvel = nullptr;
  tromvel_is_connected_fn tromvel_is_connected = nullptr;
  tromvel_push_param_fn tromvel_push_param = nullptr;
  tromvel_pop_param_fn tromvel_pop_param = nullptr;
  tromvel_push_string_fn tromvel_push_string = nullptr;
  tromvel_pop_string_fn tromvel_pop_string = nullptr;
  proxy_regist_quick_fn proxy_regist_quick = nullptr;  // ours, beyond the original nine
};

// Written only by init and by the manager's destruction, when no worker
// runs; read by every thread without a lock.
struct HostLibraries {
  ConfigLibrary config;
  TraceLibrary trace;
  RemoteLibrary remote;
  uint8_t log_switch = 0;   // information trace lines on
  uint8_t job_threads = 0;  // [vornu] threads, 1-16; 0: each job chooses
};

HostLibraries& HostLibs();

inline bool LogSwitchOn() { return HostLibs().log_switch != 0; }

}  // namespace vornu

#endif  // VORNU_REPORT_HOST_LIBS_H_
