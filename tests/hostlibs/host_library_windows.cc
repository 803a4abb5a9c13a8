/*
 * Implements the test helpers with the Win32 loader and the C runtime's environment functions.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>

#include "host_library.h"

namespace vornu_test {

HostLibrary::HostLibrary(const char* file) {
  // GetModuleHandleA adds no reference to the library, so there is nothing to release when it
  // finds one.
  if (GetModuleHandleA(file) != nullptr) ADD_FAILURE() << file << " was never unloaded";
  handle_ = LoadLibraryA(file);
  EXPECT_NE(handle_, nullptr) << file << ": error " << GetLastError();
}

HostLibrary::~HostLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

void* HostLibrary::Symbol(const char* name) const {
  return handle_ == nullptr
             ? nullptr
             : reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

// The C runtime's _putenv_s sets both its own table (getenv) and the
// process environment; an empty value removes the name.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // getenv's pointer leads into the runtime's own table, so the old value is copied before
  // _putenv_s changes it.
  if (const char* old = std::getenv(name)) previous_ = old;
  _putenv_s(name, value != nullptr ? value : "");
}

ScopedEnv::~ScopedEnv() { _putenv_s(name_.c_str(), previous_ ? previous_->c_str() : ""); }

const char* LongLineValue(const char* whole) { return whole; }

ScopedHalfHourZone::ScopedHalfHourZone() = default;
// zone_ is never filled here, so no TZ value is put back.
ScopedHalfHourZone::~ScopedHalfHourZone() = default;

uint64_t CurrentProcessId() { return GetCurrentProcessId(); }
uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace vornu_test
