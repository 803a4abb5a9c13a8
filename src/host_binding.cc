/*
 * Loads three host libraries by name, fills the function pointers of HostLibs() from them, and
 * reads two settings through the config library. One slot table per library pairs each symbol name
 * with the address of its pointer; the Bind and Unbind templates walk that table. A function the
 * library lacks is stored as null, so the readers test the pointer first. BindConfigLibrary must
 * run before ReadLogSwitch and ReadJobThreads, or both settings end up 0.
 */
#include "host_binding.h"

#include <cctype>
#include <cstdlib>

namespace vornu {

namespace {

struct Slot {
  const char* name;
  void** address;
};

template <typename Fn>
void** SlotOf(Fn& slot) {
  return reinterpret_cast<void**>(&slot);
}

// Loads the library and stores each lookup as it comes, null included: a
// library with missing functions stays loaded.
template <size_t N>
void Bind(const char* file_name, sys_handle& handle, const Slot (&slots)[N]) {
  if (handle != KELPRA_INVALID) return;
  handle = sys_LoadLibrary(file_name);
  // The handle is still KELPRA_INVALID after a failed load, so the next call tries again.
  if (handle == KELPRA_INVALID) return;
  for (const Slot& slot : slots) *slot.address = sys_GetProcAddress(handle, slot.name);
}

template <size_t N>
void Unbind(sys_handle& handle, const Slot (&slots)[N]) {
  if (handle != KELPRA_INVALID) sys_FreeLibrary(handle);
  // Cleared so that nobody calls into the freed library; the invalid handle below lets Bind load
  // it again.
  for (const Slot& slot : slots) *slot.address = nullptr;
  handle = KELPRA_INVALID;
}

// The field name is also the symbol looked up, so renaming a field changes the lookup.
#define VORNU_SLOT(library, name) \
  Slot { #name, SlotOf(library.name) }

// The declared size must match the entries: a shorter list would leave a null address for Bind to
// write through.
const Slot (&ConfigSlots())[7] {
  ConfigLibrary& c = HostLibs().config;
  static const Slot slots[7] = {VORNU_SLOT(c, files_writes), VORNU_SLOT(c, files_save),
                                VORNU_SLOT(c, get_cfg),      VORNU_SLOT(c, modify_cfg),
                                VORNU_SLOT(c, get_sys_cfg),  VORNU_SLOT(c, modify_sys_cfg),
                                VORNU_SLOT(c, get_log_path)};
  return slots;
}

const Slot (&TraceSlots())[1] {
  TraceLibrary& t = HostLibs().trace;
  static const Slot slots[1] = {VORNU_SLOT(t, traces)};
  return slots;
}

const Slot (&RemoteSlots())[10] {
  RemoteLibrary& r = HostLibs().remote;
  static const Slot slots[10] = {
      VORNU_SLOT(r, proxy_regist_fun),     VORNU_SLOT(r, tromvel_call),
      VORNU_SLOT(r, free_tromvel),         VORNU_SLOT(r, get_tromvel),
      VORNU_SLOT(r, tromvel_is_connected), VORNU_SLOT(r, tromvel_push_param),
      VORNU_SLOT(r, tromvel_pop_param),    VORNU_SLOT(r, tromvel_push_string),
      VORNU_SLOT(r, tromvel_pop_string),   VORNU_SLOT(r, proxy_regist_quick)};
  return slots;
}

#undef VORNU_SLOT

}  // namespace

void BindConfigLibrary() { Bind("mirdel.dll", HostLibs().config.handle, ConfigSlots()); }
void BindTraceLibrary() { Bind("pemra.dll", HostLibs().trace.handle, TraceSlots()); }
void BindRemoteLibrary() { Bind("tromvel.dll", HostLibs().remote.handle, RemoteSlots()); }
void UnbindConfigLibrary() { Unbind(HostLibs().config.handle, ConfigSlots()); }
void UnbindTraceLibrary() { Unbind(HostLibs().trace.handle, TraceSlots()); }
void UnbindRemoteLibrary() { Unbind(HostLibs().remote.handle, RemoteSlots()); }

bool SwitchTextIsOn(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*p)) ++p;
  if (*p == '+' || *p == '-') ++p;
  // Digits are tested one by one, so a long number cannot overflow: "007" is on, while "-0", "0x1"
  // and "on" are off.
  for (; std::isdigit(*p); ++p) {
    if (*p != '0') return true;
  }
  return false;
}

void ReadLogSwitch() {
  get_sys_cfg_fn get_sys_cfg = HostLibs().config.get_sys_cfg;
  if (get_sys_cfg == nullptr) {
    HostLibs().log_switch = 0;
    return;
  }
  const char* value = get_sys_cfg("log", "vornu");
  HostLibs().log_switch = (value != nullptr && SwitchTextIsOn(value)) ? 1 : 0;
}

void ReadJobThreads() {
  HostLibs().job_threads = 0;
  get_sys_cfg_fn get_sys_cfg = HostLibs().config.get_sys_cfg;
  if (get_sys_cfg == nullptr) return;
  const char* value = get_sys_cfg("threads", "vornu");
  if (value == nullptr) return;
  char* end = nullptr;
  const long count = std::strtol(value, &end, 10);
  while (end != value && std::isspace(static_cast<unsigned char>(*end))) ++end;
  // "8 " gives 8; "8x", "0", "17" and an empty text leave 0. A number too large for long comes
  // back from strtol as LONG_MAX and fails the range test.
  if (end == value || *end != '\0' || count < 1 || count > 16) return;
  HostLibs().job_threads = static_cast<uint8_t>(count);
}

}  // namespace vornu
