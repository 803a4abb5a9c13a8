// Directory search, attributes and file times on Win32: the ANSI calls, with
// file times turned into local-time SYSTEMTIMEs.
#include <cstring>

#include "windows_internal.h"

namespace kelpra {

bool ToSysTime(const FILETIME& time, SysTime* out) {
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  // The zone rules of the file's own date, not today's daylight bias.
  if (!FileTimeToSystemTime(&time, &utc) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return false;
  }
  std::memcpy(out, &local, sizeof local);
  return true;
}

bool FromSysTime(const SysTime& time, FILETIME* out) {
  SYSTEMTIME local{};
  SYSTEMTIME utc{};
  std::memcpy(&local, &time, sizeof local);
  return TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) && SystemTimeToFileTime(&utc, out);
}

}  // namespace kelpra

namespace {

// A handle of CreateFile, closed on scope exit.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() {
    if (valid()) CloseHandle(handle_);
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }

 private:
  HANDLE handle_;
};

// Fills found from one native entry; false when the entry is to be skipped.
// A name the ANSI code page cannot express comes back with '?' in it, a
// character no real name holds: the module could not name that file, so it
// never sees it.
bool Describe(const WIN32_FIND_DATAA& native, SysFindData* found) {
  if (std::strchr(native.cFileName, '?') != nullptr) return false;
  SysFindData data{};
  data.attributes = native.dwFileAttributes;
  if (!kelpra::ToSysTime(native.ftCreationTime, &data.creation_time) ||
      !kelpra::ToSysTime(native.ftLastAccessTime, &data.last_access_time) ||
      !kelpra::ToSysTime(native.ftLastWriteTime, &data.last_write_time)) {
    return false;
  }
  data.size_high = native.nFileSizeHigh;
  data.size_low = native.nFileSizeLow;
  data.reserved0 = native.dwReserved0;
  data.reserved1 = native.dwReserved1;
  static_assert(sizeof data.name == sizeof native.cFileName);
  static_assert(sizeof data.short_name == sizeof native.cAlternateFileName);
  std::memcpy(data.name, native.cFileName, sizeof data.name);
  std::memcpy(data.short_name, native.cAlternateFileName, sizeof data.short_name);
  *found = data;
  return true;
}

// Moves on from the entry just read to the next one the module may see.
bool Next(HANDLE search, SysFindData* found) {
  WIN32_FIND_DATAA native{};
  while (kelpra::LongFindNextFile(search, &native)) {
    if (Describe(native, found)) return true;
  }
  return false;
}

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

HANDLE Search(sys_handle search) {
  return search == 0 || search == KELPRA_INVALID ? nullptr : reinterpret_cast<HANDLE>(search);
}

}  // namespace

extern "C" KELPRA_API sys_handle sys_FindFirstFile(const char* pattern, SysFindData* found) {
  if (pattern == nullptr || found == nullptr) return KELPRA_INVALID;
  WIN32_FIND_DATAA native{};
  HANDLE search = kelpra::LongFindFirstFile(pattern, &native);
  if (search == INVALID_HANDLE_VALUE) return KELPRA_INVALID;
  if (!Describe(native, found) && !Next(search, found)) {
    FindClose(search);
    return KELPRA_INVALID;
  }
  return reinterpret_cast<sys_handle>(search);
}

extern "C" KELPRA_API sys_handle sys_FindFirstEntry(const char* pattern, SysFindData* found) {
  sys_handle search = sys_FindFirstFile(pattern, found);
  while (search != KELPRA_INVALID && IsDotName(found->name)) {
    if (Next(reinterpret_cast<HANDLE>(search), found)) continue;
    sys_FindClose(search);
    search = KELPRA_INVALID;
  }
  return search;
}

extern "C" KELPRA_API int32_t sys_FindNextFile(sys_handle search, SysFindData* found) {
  HANDLE native = Search(search);
  if (native == nullptr || found == nullptr) return 0;
  return Next(native, found) ? 1 : 0;
}

extern "C" KELPRA_API int32_t sys_FindClose(sys_handle search) {
  HANDLE native = Search(search);
  return native != nullptr && FindClose(native) ? 1 : 0;
}

extern "C" KELPRA_API int32_t sys_FindTakeSkipped(sys_handle /*search*/, char* /*out*/,
                                                  int32_t /*size*/) {
  return 0;  // the ANSI search gives every name some form
}

extern "C" KELPRA_API int32_t sys_FindFileInfo(sys_handle search, SysFileInfo* info) {
  // The search data carries no identity, mode or owner here: none is known.
  if (Search(search) == nullptr || info == nullptr) return -1;
  *info = SysFileInfo{};
  return 0;
}

extern "C" KELPRA_API int32_t sys_GetFileInfo(const char* path, SysFileInfo* info) {
  if (path == nullptr || info == nullptr) return -1;
  if (kelpra::LongGetFileAttributes(path) == INVALID_FILE_ATTRIBUTES) return -1;
  *info = SysFileInfo{};
  return 0;
}

extern "C" KELPRA_API uint32_t sys_GetFileAttribute(const char* path) {
  if (path == nullptr) return 0;
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included.
  const DWORD attributes = kelpra::LongGetFileAttributes(path);
  return attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes;
}

extern "C" KELPRA_API int32_t sys_GetFileDevice(const char* path, uint64_t* device) {
  if (path == nullptr || device == nullptr) return -1;
  UniqueHandle file(kelpra::LongCreateFile(
      path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file.valid() || GetFileInformationByHandle(file.get(), &info) == 0) return -1;
  *device = info.dwVolumeSerialNumber;
  return 0;
}

extern "C" KELPRA_API int32_t sys_SetFileTime(const char* path, const SysTime* creation,
                                              const SysTime* last_access,
                                              const SysTime* last_write) {
  if (path == nullptr) return 0;
  FILETIME times[3]{};
  const SysTime* given[3] = {creation, last_access, last_write};
  for (int i = 0; i < 3; ++i) {
    if (given[i] != nullptr && !kelpra::FromSysTime(*given[i], &times[i])) return 0;
  }
  // Backup semantics open directories too; a link is changed itself.
  UniqueHandle file(kelpra::LongCreateFile(
      path, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return 0;
  return SetFileTime(file.get(), creation != nullptr ? &times[0] : nullptr,
                     last_access != nullptr ? &times[1] : nullptr,
                     last_write != nullptr ? &times[2] : nullptr)
             ? 1
             : 0;
}
