// Loading libraries by their Windows file names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kelpra.h"

namespace {

std::filesystem::path DirectoryOf(const void* address) {
  Dl_info info{};
  EXPECT_NE(dladdr(address, &info), 0);
  return std::filesystem::path(info.dli_fname).parent_path();
}

TEST(LoadLibrary, FindsTheMappedNameBesideKelpra) {
  for (const char* name : {"kelpra_probe.dll", "kelpra_probe.DLL", "kelpra_probe"}) {
    const sys_handle library = sys_LoadLibrary(name);
    ASSERT_NE(library, KELPRA_INVALID) << name;
    using Answer = int32_t (*)();
    auto answer = reinterpret_cast<Answer>(sys_GetProcAddress(library, "kelpra_probe_answer"));
    ASSERT_NE(answer, nullptr) << name;
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(DirectoryOf(reinterpret_cast<void*>(answer)),
              DirectoryOf(reinterpret_cast<void*>(&sys_LoadLibrary)));
    EXPECT_EQ(sys_GetProcAddress(library, "no_such_function"), nullptr);
    EXPECT_NE(sys_FreeLibrary(library), 0) << name;
  }
}

TEST(LoadLibrary, FailsForMissingLibrariesAndBadHandles) {
  EXPECT_EQ(sys_LoadLibrary("no_such_library.dll"), KELPRA_INVALID);
  EXPECT_EQ(sys_LoadLibrary(""), KELPRA_INVALID);
  EXPECT_EQ(sys_LoadLibrary(nullptr), KELPRA_INVALID);
  // A null handle must not become the global scope of dlsym.
  EXPECT_EQ(sys_GetProcAddress(0, "sys_LoadLibrary"), nullptr);
  EXPECT_EQ(sys_GetProcAddress(KELPRA_INVALID, "sys_LoadLibrary"), nullptr);
  EXPECT_EQ(sys_FreeLibrary(KELPRA_INVALID), 0);
}

}  // namespace
