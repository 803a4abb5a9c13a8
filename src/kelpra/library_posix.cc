// Libraries on POSIX: the module names them as Windows files ("mirdel.dll");
// they are found as "libmirdel.so", beside libkelpra first.
#include <dlfcn.h>
#include <strings.h>

#include <string>

#include "posix_internal.h"

namespace {

// "dir/Mirdel.DLL" -> "dir/libMirdel.so".
std::string SharedObjectName(const std::string& file_name) {
  const size_t sep = file_name.rfind('/');
  const size_t base = sep == std::string::npos ? 0 : sep + 1;
  std::string stem = file_name.substr(base);
  if (stem.size() > 4 && strcasecmp(stem.c_str() + stem.size() - 4, ".dll") == 0) {
    stem.resize(stem.size() - 4);
  }
  return file_name.substr(0, base) + "lib" + stem + ".so";
}

// The directory holding libkelpra.so itself, with a trailing separator.
std::string OwnDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&sys_LoadLibrary), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  const std::string own = info.dli_fname;
  const size_t sep = own.rfind('/');
  return sep == std::string::npos ? std::string() : own.substr(0, sep + 1);
}

// A folder searched before kelpra's own (VORNU_LIBRARY_DIR), so that a host
// or a test can bring other builds of the host libraries. Ignored in
// set-user-id programs, as the loader's own path variables are.
std::string OverrideDirectory() {
  const char* dir = secure_getenv("VORNU_LIBRARY_DIR");
  if (dir == nullptr || *dir == '\0') return {};
  std::string folder = dir;
  if (folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace

extern "C" KELPRA_API sys_handle sys_LoadLibrary(const char* file_name) {
  try {
    const std::optional<std::string> fs_name = kelpra::FsPath(file_name);
    if (!fs_name || fs_name->empty()) return KELPRA_INVALID;
    const std::string name = SharedObjectName(*fs_name);
    void* library = nullptr;
    if (name.find('/') != std::string::npos) {
      library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);  // a path: only there
    } else {
      const std::string override_dir = OverrideDirectory();
      if (!override_dir.empty())
        library = dlopen((override_dir + name).c_str(), RTLD_NOW | RTLD_LOCAL);
      const std::string own_dir = OwnDirectory();
      if (library == nullptr && !own_dir.empty())
        library = dlopen((own_dir + name).c_str(), RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    return library == nullptr ? KELPRA_INVALID : reinterpret_cast<sys_handle>(library);
  } catch (...) {
    return KELPRA_INVALID;
  }
}

namespace {

void* Library(sys_handle library) {
  // dlsym and dlclose give a null handle a meaning of their own; keep it out.
  return library == 0 || library == KELPRA_INVALID ? nullptr : reinterpret_cast<void*>(library);
}

}  // namespace

extern "C" KELPRA_API void* sys_GetProcAddress(sys_handle library, const char* name) {
  void* handle = Library(library);
  if (handle == nullptr || name == nullptr) return nullptr;
  return dlsym(handle, name);
}

extern "C" KELPRA_API int32_t sys_FreeLibrary(sys_handle library) {
  void* handle = Library(library);
  return handle != nullptr && dlclose(handle) == 0 ? 1 : 0;
}
