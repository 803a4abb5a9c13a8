// Libraries loaded by file as a host loads them, and their functions by name.
#ifndef VORNU_TESTS_REMOTE_LIBRARY_SYMBOL_H_
#define VORNU_TESTS_REMOTE_LIBRARY_SYMBOL_H_

namespace vornu_test {

// Null when it cannot be loaded; it stays loaded.
void* OpenLibrary(const char* path);
// Null when missing.
void* LibrarySymbol(void* library, const char* name);

template <typename Fn>
Fn FindSymbol(void* library, const char* name) {
  return library == nullptr ? nullptr : reinterpret_cast<Fn>(LibrarySymbol(library, name));
}

}  // namespace vornu_test

#endif  // VORNU_TESTS_REMOTE_LIBRARY_SYMBOL_H_
