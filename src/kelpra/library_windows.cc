// Libraries on Win32. A bare name is looked for in VORNU_LIBRARY_DIR when it
// is set, then beside kelpra.dll, as the host libraries ship beside the
// module, then on the loader's path.
#include <cstring>
#include <string>

#include "windows_internal.h"

namespace {

// The directory holding kelpra.dll itself, with a trailing separator.
std::string OwnDirectory() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&sys_LoadLibrary), &self)) {
    return {};
  }
  char file[MAX_PATH];
  const DWORD length = GetModuleFileNameA(self, file, sizeof file);
  if (length == 0 || length >= sizeof file) return {};
  const char* sep = gbk_last_sep(file, 1);
  return sep == nullptr ? std::string() : std::string(file, static_cast<size_t>(sep + 1 - file));
}

bool HasSeparator(const char* name) { return gbk_last_sep(name, 1) != nullptr; }

// A folder searched before kelpra's own (VORNU_LIBRARY_DIR), so that a host
// or a test can bring other builds of the host libraries.
std::string OverrideDirectory() {
  char dir[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("VORNU_LIBRARY_DIR", dir, sizeof dir);
  if (length == 0 || length >= sizeof dir) return {};
  std::string folder(dir, length);
  if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

HMODULE LoadFrom(const std::string& dir, const char* file_name) {
  if (dir.empty()) return nullptr;
  // Its own dependencies are then found beside it too.
  return LoadLibraryExA((dir + file_name).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace

extern "C" KELPRA_API sys_handle sys_LoadLibrary(const char* file_name) {
  if (file_name == nullptr || *file_name == '\0') return KELPRA_INVALID;
  try {
    HMODULE library = nullptr;
    if (HasSeparator(file_name)) {
      library = LoadLibraryExA(file_name, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);  // only there
    } else {
      library = LoadFrom(OverrideDirectory(), file_name);
      if (library == nullptr) library = LoadFrom(OwnDirectory(), file_name);
      if (library == nullptr) library = LoadLibraryA(file_name);
    }
    return library == nullptr ? KELPRA_INVALID : reinterpret_cast<sys_handle>(library);
  } catch (...) {
    return KELPRA_INVALID;
  }
}

namespace {

HMODULE Library(sys_handle library) {
  return library == 0 || library == KELPRA_INVALID ? nullptr : reinterpret_cast<HMODULE>(library);
}

}  // namespace

extern "C" KELPRA_API void* sys_GetProcAddress(sys_handle library, const char* name) {
  HMODULE handle = Library(library);
  if (handle == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(handle, name));
}

extern "C" KELPRA_API int32_t sys_FreeLibrary(sys_handle library) {
  HMODULE handle = Library(library);
  return handle != nullptr && FreeLibrary(handle) ? 1 : 0;
}
