/*
 * Implements the test helpers with the dynamic loader and the POSIX environment calls.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "host_library.h"

namespace vornu_test {

HostLibrary::HostLibrary(const char* file) {
  // RTLD_NOLOAD loads nothing and gives a handle only if the library is already resident. That
  // handle counts as a reference, so it is closed again.
  if (void* left = dlopen(file, RTLD_NOW | RTLD_NOLOAD)) {
    ADD_FAILURE() << file << " was never unloaded";
    dlclose(left);
  }
  handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle_, nullptr) << dlerror();
}

HostLibrary::~HostLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* HostLibrary::Symbol(const char* name) const {
  return handle_ == nullptr ? nullptr : dlsym(handle_, name);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) previous_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

const char* LongLineValue(const char*) { return nullptr; }

ScopedHalfHourZone::ScopedHalfHourZone() {
  // POSIX counts TZ offsets westward, so -05:30 is five and a half hours ahead of UTC.
  zone_.emplace("TZ", "XYZ-05:30");
  tzset();
}
ScopedHalfHourZone::~ScopedHalfHourZone() {
  // TZ must be restored before tzset, which reads it.
  zone_.reset();
  tzset();
}

uint64_t CurrentProcessId() { return static_cast<uint64_t>(getpid()); }
uint64_t CurrentThreadId() { return static_cast<uint64_t>(gettid()); }

}  // namespace vornu_test
