// The module hosted once per fuzzing process, in a fresh working directory,
// as a host does: through its exports.
#ifndef VORNU_FUZZ_FUZZ_HOST_H_
#define VORNU_FUZZ_FUZZ_HOST_H_

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "vornu.h"

namespace vornu_fuzz {

namespace fs = std::filesystem;

inline void Discard(const char*, void*) {}

// The host libraries the module loads by name stay mapped for the whole
// run: the fuzzer keeps pointers to the coverage counters of every
// instrumented library, and a library unloaded at deinit would leave them
// dangling.
inline void PinHostLibraries() {
  Dl_info module{};
  if (dladdr(reinterpret_cast<void*>(&vornu_init), &module) == 0) std::abort();
  const fs::path dir = fs::path(module.dli_fname).parent_path();
  for (const char* name : {"libmirdel.so", "libpemra.so", "libtromvel.so"}) {
    dlopen((dir / name).c_str(), RTLD_NOW | RTLD_NODELETE);
  }
}

// The working directory (data/ and log/ created); the module initialised
// when init is set.
inline const fs::path& Work(bool init) {
  static const fs::path work = [init] {
    char name[] = "/tmp/vornu-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    const fs::path dir(name);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "log");
    fs::current_path(dir);
    PinHostLibraries();
    if (init && vornu_init() != VORNU_OK) std::abort();
    if (init) vornu_regist_msg(Discard, nullptr);
    return dir;
  }();
  return work;
}

inline void WriteBytes(const fs::path& file, const uint8_t* data, size_t size) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Waits for the worker; aborts when it runs past the limit (a hang).
inline void WaitIdle() {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (vornu_is_run() != 0) {
    if (std::chrono::steady_clock::now() > end) std::abort();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace vornu_fuzz

#endif  // VORNU_FUZZ_FUZZ_HOST_H_
