// Loads a host library as the module does, by file name, and unloads it
// again, so every test starts from a library that has read nothing yet.
#ifndef VORNU_TESTS_HOSTLIBS_HOST_LIBRARY_H_
#define VORNU_TESTS_HOSTLIBS_HOST_LIBRARY_H_

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vornu_test {

class HostLibrary {
 public:
  explicit HostLibrary(const char* file) {
    // State left over from an earlier test would make results depend on order.
    if (void* left = dlopen(file, RTLD_NOW | RTLD_NOLOAD)) {
      ADD_FAILURE() << file << " was never unloaded";
      dlclose(left);
    }
    handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  ~HostLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  HostLibrary(const HostLibrary&) = delete;
  HostLibrary& operator=(const HostLibrary&) = delete;

  template <typename Fn>
  Fn Find(const char* name) const {
    return handle_ == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(handle_, name));
  }

 private:
  void* handle_ = nullptr;
};

// Sets (or with null, removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace vornu_test

#endif  // VORNU_TESTS_HOSTLIBS_HOST_LIBRARY_H_
