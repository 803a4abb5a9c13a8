// Loads a host library as the module does, by file name, and unloads it
// again, so every test starts from a library that has read nothing yet.
#ifndef VORNU_TESTS_HOSTLIBS_HOST_LIBRARY_H_
#define VORNU_TESTS_HOSTLIBS_HOST_LIBRARY_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vornu_test {

class HostLibrary {
 public:
  // Fails the test when the library is still loaded from an earlier test
  // (its state would make results depend on order) or cannot be loaded.
  explicit HostLibrary(const char* file);
  ~HostLibrary();
  HostLibrary(const HostLibrary&) = delete;
  HostLibrary& operator=(const HostLibrary&) = delete;

  template <typename Fn>
  Fn Find(const char* name) const {
    return reinterpret_cast<Fn>(Symbol(name));
  }

 private:
  void* Symbol(const char* name) const;
  void* handle_ = nullptr;
};

// Sets (or with null, removes) an environment variable for one scope, in
// the environment the libraries read with getenv.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// What a configuration line longer than libinih's line buffer gives: no
// value on POSIX (the line is skipped whole), the whole value on Windows
// (the profile functions read any length); never a cut one.
const char* LongLineValue(const char* whole);

// Local time with an offset of half an hour for one scope, so that a line
// stamped in UTC or without the zone's minutes cannot pass for local time.
// On Windows local time is the system's zone, which TZ does not change (it
// would move only the C runtime's view): nothing is changed there.
class ScopedHalfHourZone {
 public:
  ScopedHalfHourZone();
  ~ScopedHalfHourZone();
  ScopedHalfHourZone(const ScopedHalfHourZone&) = delete;
  ScopedHalfHourZone& operator=(const ScopedHalfHourZone&) = delete;

 private:
  std::optional<ScopedEnv> zone_;
};

// The ids the trace log writes for this process and the calling thread.
uint64_t CurrentProcessId();
uint64_t CurrentThreadId();

}  // namespace vornu_test

#endif  // VORNU_TESTS_HOSTLIBS_HOST_LIBRARY_H_
