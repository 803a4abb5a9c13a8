// Paths below a root on Win32: each prefix of the path is checked to be a
// real directory (no reparse point: link or junction) before the act. The
// ANSI calls take no directory handle, so this narrows the window of a
// swap rather than closing it as the POSIX walk does.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "windows_internal.h"

namespace {

// The components of a relative GBK path; false for "." or "..".
bool SplitRelative(const char* path, std::vector<std::string>* out) {
  std::string part;
  for (const char* at = path;;) {
    if (*at == '\0' || kelpra::IsSeparator(*at)) {
      if (part == "." || part == "..") return false;
      if (!part.empty()) out->push_back(part);
      part.clear();
      if (*at == '\0') return true;
      ++at;
      continue;
    }
    const size_t length = kelpra::GbkCharLength(at);
    part.append(at, length);
    at += length;
  }
}

bool IsRealDirectory(const std::string& path) {
  const DWORD attributes = kelpra::LongGetFileAttributes(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// root + the first count parts, each checked on the way; empty on failure.
bool Walk(const std::string& root, const std::vector<std::string>& parts, size_t count,
          bool follow_root, std::string* out) {
  *out = kelpra::WithoutTrailingSeparators(root);
  if (kelpra::CheckTrustedPath(*out, follow_root, nullptr) != KELPRA_PATH_OK) return false;
  for (size_t i = 0; i < count; ++i) {
    *out += '\\';
    *out += parts[i];
    if (!IsRealDirectory(*out)) return false;
  }
  return true;
}

}  // namespace

extern "C" KELPRA_API int32_t sys_DeleteBeneath(const char* root, const char* relative,
                                                int32_t is_directory) {
  if (root == nullptr || relative == nullptr) return -1;
  try {
    std::vector<std::string> parts;
    std::string path;
    if (!SplitRelative(relative, &parts) || parts.empty()) return -1;
    if (!Walk(root, parts, parts.size() - 1, false, &path)) return -1;
    path += '\\';
    path += parts.back();
    const DWORD attributes = kelpra::LongGetFileAttributes(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
    const bool directory_entry = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (is_directory != 0) {
      // A junction or directory link is removed as an entry, never emptied.
      return directory_entry && kelpra::LongRemoveDirectory(path.c_str()) != 0 ? 0 : -1;
    }
    if (directory_entry) {
      if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return -1;
      return kelpra::LongRemoveDirectory(path.c_str()) != 0 ? 0 : -1;
    }
    return kelpra::DeleteFileClearingReadOnly(path.c_str()) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

// Win32 keeps no directory handles here: every deletion walks from root
// again, as sys_DeleteBeneath does.
struct SysBeneath {
  std::string root;
};

extern "C" KELPRA_API SysBeneath* sys_BeneathOpen(const char* root) {
  if (root == nullptr) return nullptr;
  try {
    std::string path;
    if (!Walk(root, {}, 0, false, &path)) return nullptr;
    return new SysBeneath{root};
  } catch (...) {
    return nullptr;
  }
}

extern "C" KELPRA_API SysBeneath* sys_BeneathOpenBase(const char* root) {
  if (root == nullptr) return nullptr;
  try {
    std::string path;
    if (!Walk(root, {}, 0, true, &path)) return nullptr;
    return new SysBeneath{root};
  } catch (...) {
    return nullptr;
  }
}

namespace {

// The full path of relative below the session's root when its directories
// are reached without a reparse point and it is a plain file (no
// directory, reparse point or device); empty otherwise.
std::string PlainSourcePath(SysBeneath* session, const char* relative) {
  std::vector<std::string> parts;
  std::string path;
  if (!SplitRelative(relative, &parts) || parts.empty()) return {};
  if (!Walk(session->root, parts, parts.size() - 1, true, &path)) return {};
  path += '\\';
  path += parts.back();
  const DWORD attributes = kelpra::LongGetFileAttributes(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return {};
  }
  return path;
}

}  // namespace

extern "C" KELPRA_API int32_t sys_BeneathOpenSource(SysBeneath* session, const char* relative,
                                                    const SysFileInfo* /*expected*/) {
  // No identity is known from a search here; the type and the prefixes are
  // checked.
  if (session == nullptr || relative == nullptr) return -1;
  try {
    const std::string path = PlainSourcePath(session, relative);
    if (path.empty()) return -1;
    const HANDLE file = kelpra::LongCreateFile(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return -1;
    // A descriptor of the C runtime owns the handle from here on.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd < 0) CloseHandle(file);
    return fd;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t sys_BeneathCheckSource(SysBeneath* session, const char* relative,
                                                     const SysFileInfo* /*expected*/,
                                                     uint64_t* size) {
  if (session == nullptr || relative == nullptr || size == nullptr) return 0;
  try {
    const std::string path = PlainSourcePath(session, relative);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (path.empty() || !kelpra::LongGetFileAttributesEx(path.c_str(), &data)) return 0;
    *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" KELPRA_API int64_t sys_ReadSource(int32_t source, void* data, size_t size) {
  // _read takes an unsigned count; a caller's larger request is read in part.
  const unsigned int piece = static_cast<unsigned int>(std::min<size_t>(size, 1u << 30));
  return _read(source, data, piece);
}

extern "C" KELPRA_API void sys_CloseSource(int32_t source) {
  if (source >= 0) _close(source);
}

extern "C" KELPRA_API int32_t sys_BeneathDelete(SysBeneath* session, const char* relative,
                                                int32_t is_directory) {
  if (session == nullptr) return -1;
  return sys_DeleteBeneath(session->root.c_str(), relative, is_directory);
}

// Nothing is kept open here, so nothing is sized and the number is unused.
extern "C" KELPRA_API void sys_BeneathPrepare(void) {}

extern "C" KELPRA_API int32_t sys_BeneathReserve(SysBeneath* session, uint32_t /*directories*/) {
  return session == nullptr ? -1 : 0;
}

extern "C" KELPRA_API int32_t sys_BeneathReserveShare(SysBeneath* session, uint32_t /*directories*/,
                                                      uint32_t shares) {
  return session == nullptr || shares == 0 ? -1 : 0;
}

extern "C" KELPRA_API int32_t sys_BeneathDeleteIn(SysBeneath* session, uint32_t /*dir*/,
                                                  const char* relative, int32_t is_directory) {
  return sys_BeneathDelete(session, relative, is_directory);
}

extern "C" KELPRA_API void sys_BeneathClose(SysBeneath* session) { delete session; }

// --- restoring below a session's root ---------------------------------------

extern "C" KELPRA_API SysOutFile* sys_BeneathCreate(SysBeneath* session, const char* relative) {
  if (session == nullptr || relative == nullptr) return nullptr;
  try {
    std::vector<std::string> parts;
    std::string path;
    if (!SplitRelative(relative, &parts) || parts.empty()) return nullptr;
    if (!Walk(session->root, parts, parts.size() - 1, true, &path)) return nullptr;
    path += '\\';
    path += parts.back();
    const DWORD attributes = kelpra::LongGetFileAttributes(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      return nullptr;
    }
    FILE* stream = kelpra::LongOpenFile(path.c_str(), "wb");
    if (stream == nullptr) return nullptr;
    return new SysOutFile{stream};
  } catch (...) {
    return nullptr;
  }
}

extern "C" KELPRA_API int32_t sys_BeneathMakeDir(SysBeneath* session, const char* relative) {
  if (session == nullptr || relative == nullptr) return -1;
  try {
    std::vector<std::string> parts;
    std::string path;
    if (!SplitRelative(relative, &parts)) return -1;
    if (!Walk(session->root, parts, 0, true, &path)) return -1;
    for (const std::string& part : parts) {
      path += '\\';
      path += part;
      kelpra::LongCreateDirectory(path.c_str(), nullptr);  // an existing one is judged below
      if (!IsRealDirectory(path)) return -1;
    }
    return 0;
  } catch (...) {
    return -1;
  }
}

namespace {

// The path of relative below the session's root, every directory on the
// way checked; empty when it cannot be reached or its last component is a
// reparse point (which would pass the change on to its target).
std::string EntryPath(const SysBeneath* session, const char* relative) {
  std::vector<std::string> parts;
  std::string path;
  if (session == nullptr || relative == nullptr || !SplitRelative(relative, &parts) ||
      parts.empty() || !Walk(session->root, parts, parts.size() - 1, true, &path)) {
    return std::string();
  }
  path += '\\';
  path += parts.back();
  const DWORD attributes = kelpra::LongGetFileAttributes(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return std::string();
  }
  return path;
}

}  // namespace

extern "C" KELPRA_API int32_t sys_BeneathSetTime(SysBeneath* session, const char* relative,
                                                 const SysTime* creation,
                                                 const SysTime* last_access,
                                                 const SysTime* last_write) {
  try {
    const std::string path = EntryPath(session, relative);
    if (path.empty()) return -1;
    return sys_SetFileTime(path.c_str(), creation, last_access, last_write) != 0 ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t sys_BeneathMakeLink(SysBeneath*, const char*, const char*) {
  return -1;  // creating links needs a privilege the module does not ask for
}

extern "C" KELPRA_API int32_t sys_BeneathSetInfo(SysBeneath* session, const char* relative,
                                                 const SysFileInfo* info,
                                                 const SysTime* last_access,
                                                 int32_t /*set_owner*/) {
  // No mode or owner here: the access time and the write time to the 100 ns
  // a file time holds.
  if (info == nullptr) return -1;
  try {
    const std::string path = EntryPath(session, relative);
    if (path.empty()) return -1;
    const HANDLE entry = kelpra::LongCreateFile(
        path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE) return -1;
    const bool ok = kelpra::SetInfoTimes(entry, *info, last_access);
    CloseHandle(entry);
    return ok ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t sys_BeneathReadLink(SysBeneath*, const char*, const SysFileInfo*,
                                                  char*, int32_t) {
  return -1;  // links are not archived here
}
