// Loading libraries by their Windows file names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kelpra.h"
#include "work_dir.h"

namespace {

// dladdr names the file that the object holding this address was loaded from, so comparing folders
// shows which copy of a library answered.
std::filesystem::path DirectoryOf(const void* address) {
  Dl_info info{};
  EXPECT_NE(dladdr(address, &info), 0);
  return std::filesystem::path(info.dli_fname).parent_path();
}

TEST(LoadLibrary, FindsTheMappedNameBesideKelpra) {
  // All three spellings must reach the one file libkelpra_probe.so: the extension counts in either
  // case and may be left out.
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

TEST(LoadLibrary, LooksInTheFolderOfTheSettingFirst) {
  vornu_test::WorkDir work(false);
  const std::filesystem::path own = DirectoryOf(reinterpret_cast<void*>(&sys_LoadLibrary));
  const std::filesystem::path other = work.path() / "other";
  std::filesystem::create_directory(other);
  // The copy answers 42 just like the first, so only the folder it was loaded from can tell the
  // two apart.
  std::filesystem::copy_file(own / "libkelpra_probe.so", other / "libkelpra_probe.so");
  using Answer = int32_t (*)();
  // The pass without the setting comes second, so it also shows that the variable is read again at
  // each load: a remembered folder would still give "other".
  for (const bool with_setting : {true, false}) {
    if (with_setting) {
      setenv("VORNU_LIBRARY_DIR", other.c_str(), 1);
    } else {
      unsetenv("VORNU_LIBRARY_DIR");
    }
    const sys_handle library = sys_LoadLibrary("kelpra_probe.dll");
    ASSERT_NE(library, KELPRA_INVALID);
    auto answer = reinterpret_cast<Answer>(sys_GetProcAddress(library, "kelpra_probe_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(DirectoryOf(reinterpret_cast<void*>(answer)), with_setting ? other : own);
    sys_FreeLibrary(library);
  }
  // A library the folder lacks is still found beside kelpra.
  setenv("VORNU_LIBRARY_DIR", (work.path() / "empty").c_str(), 1);
  // The folder "empty" is never created, so the search has to get past a missing directory as well
  // as a missing file.
  const sys_handle library = sys_LoadLibrary("kelpra_probe.dll");
  EXPECT_NE(library, KELPRA_INVALID);
  sys_FreeLibrary(library);
  // The environment belongs to the whole process, so a value left here would steer later loads in
  // the same run.
  unsetenv("VORNU_LIBRARY_DIR");
}

}  // namespace
