/*
 * Loads libraries through dlopen and dlsym.
 */
#include <dlfcn.h>

#include "library_symbol.h"

namespace vornu_test {

// RTLD_NOW makes an unresolved function fail here, not at its first call.
void* OpenLibrary(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void* LibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace vornu_test
