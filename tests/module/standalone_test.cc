// The module works without its configuration and trace libraries: loaded
// from a folder that holds only libvornu.so and libkelpra.so, as a host that
// ships the module alone would.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fstream>
#include <random>

#include "vornu.h"

namespace {

namespace fs = std::filesystem;

// A fresh working directory. Not the shared test support: that links
// libkelpra from the build, whose folder holds the host libraries.
class AloneDir {
 public:
  AloneDir() : previous_(fs::current_path()) {
    path_ = fs::temp_directory_path() / ("vornu-alone-" + std::to_string(std::random_device()()));
    fs::create_directories(path_ / "data");
    fs::create_directories(path_ / "log");
    fs::current_path(path_);
  }
  ~AloneDir() {
    fs::current_path(previous_);
    std::error_code error;
    fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path previous_;
  fs::path path_;
};

template <typename Fn>
Fn Export(void* module, const char* name) {
  return reinterpret_cast<Fn>(dlsym(module, name));
}

TEST(Standalone, ModuleRunsWithoutConfigurationAndTraceLibraries) {
  AloneDir work;
  const fs::path alone = work.path() / "alone";
  fs::create_directory(alone);
  fs::copy_file(VORNU_KELPRA_FILE, alone / "libkelpra.so");
  fs::copy_file(VORNU_MODULE_FILE, alone / "libvornu.so");
  // Our libkelpra first, so that the module's dependency resolves to it.
  void* kelpra = dlopen((alone / "libkelpra.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(kelpra, nullptr) << dlerror();
  void* module = dlopen((alone / "libvornu.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  ASSERT_EQ(dlopen("libpemra.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
  ASSERT_EQ(dlopen(VORNU_KELPRA_FILE, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the build's kelpra would find the host libraries beside it";

  // A configuration that would turn the trace on, had it been read.
  std::ofstream("vornu.ini") << "[vornu]\nlog=1\n";
  auto init = Export<int32_t(VORNU_CALL*)()>(module, "vornu_init");
  auto deinit = Export<int32_t(VORNU_CALL*)()>(module, "vornu_deinit");
  auto add_clear = Export<int32_t(VORNU_CALL*)(ClearRule*)>(module, "vornu_add_clear");
  auto set_cfg = Export<int32_t(VORNU_CALL*)(const int32_t*)>(module, "vornu_set_cfg");
  ASSERT_EQ(init(), VORNU_OK);
  ClearRule rule{};
  rule.keep_days = 3;
  std::snprintf(rule.path, sizeof rule.path, "%s", work.path().c_str());
  EXPECT_EQ(add_clear(&rule), VORNU_OK);
  EXPECT_EQ(set_cfg(nullptr), VORNU_FAIL) << "its trace line goes nowhere";
  EXPECT_EQ(deinit(), VORNU_OK);

  EXPECT_EQ(fs::file_size(work.path() / "data" / "vornu.dat"), 12u + 440u);
  EXPECT_FALSE(fs::exists(work.path() / "log" / "vornu.log"));
  EXPECT_EQ(dlopen("libmirdel.so", RTLD_NOW | RTLD_NOLOAD), nullptr);
  dlclose(module);
  dlclose(kelpra);
}

}  // namespace
