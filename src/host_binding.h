// The binding of the three host libraries, loaded by name at start-up into
// the table of host_libs.h.
#ifndef VORNU_HOST_BINDING_H_
#define VORNU_HOST_BINDING_H_

#include "host_libs.h"

namespace vornu {

// Binding does nothing for a library already bound.
void BindConfigLibrary();
void BindTraceLibrary();
void BindRemoteLibrary();
void UnbindConfigLibrary();
void UnbindTraceLibrary();
void UnbindRemoteLibrary();

// Reads the log switch through get_sys_cfg("log", "vornu").
void ReadLogSwitch();
// Reads [vornu] threads: how many threads a job may use (1 to 16).
void ReadJobThreads();

// The switch value of a configuration text: its leading decimal number
// (optional blanks and sign, then digits) is not 0.
bool SwitchTextIsOn(const char* text);

}  // namespace vornu

#endif  // VORNU_HOST_BINDING_H_
