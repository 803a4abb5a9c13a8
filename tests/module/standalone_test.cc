// The module works without its configuration and trace libraries: loaded
// from a folder that holds only libvornu.so and libkelpra.so, as a host that
// ships the module alone would.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "vornu.h"
#include "work_dir.h"

namespace {

namespace fs = std::filesystem;

template <typename Fn>
Fn Export(void* module, const char* name) {
  return reinterpret_cast<Fn>(dlsym(module, name));
}

TEST(Standalone, ModuleRunsWithoutConfigurationAndTraceLibraries) {
  vornu_test::WorkDir work;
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

  // A configuration that would turn the trace on, had it been read.
  vornu_test::WriteFileBytes("vornu.ini", "[vornu]\nlog=1\n");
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
