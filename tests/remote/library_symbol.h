// A function of a library loaded with dlopen, by name; null when missing.
#ifndef VORNU_TESTS_REMOTE_LIBRARY_SYMBOL_H_
#define VORNU_TESTS_REMOTE_LIBRARY_SYMBOL_H_

#include <dlfcn.h>

namespace vornu_test {

template <typename Fn>
Fn FindSymbol(void* library, const char* name) {
  return library == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace vornu_test

#endif  // VORNU_TESTS_REMOTE_LIBRARY_SYMBOL_H_
