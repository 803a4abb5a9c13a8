/*
 * Holds the one table of host library functions that HostLibs returns.
 */
#include "host_libs.h"

namespace vornu {

namespace {
HostLibraries g_host_libraries;
}

HostLibraries& HostLibs() { return g_host_libraries; }

}  // namespace vornu
