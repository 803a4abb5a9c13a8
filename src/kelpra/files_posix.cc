// Files, directories and disks on POSIX.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "posix_internal.h"

namespace {

// "a/b//" -> "a/b"; the root stays "/".
std::string WithoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool RemoveEntry(int parent_fd, const char* name);

// Empties the directory open as fd. Every entry is tried; true when all went.
bool RemoveContents(kelpra::UniqueFd fd) {
  kelpra::UniqueDir dir(fdopendir(fd.get()));
  if (dir == nullptr) return false;
  fd.Release();
  bool removed_all = true;
  while (const dirent* entry = readdir(dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (!RemoveEntry(dirfd(dir.get()), entry->d_name)) removed_all = false;
  }
  return removed_all;
}

// Removes name below parent_fd. Descends only through real directories, each
// opened with O_NOFOLLOW relative to its parent, so a link (or one swapped in
// meanwhile) is unlinked itself and what it points to is never reached.
bool RemoveEntry(int parent_fd, const char* name) {
  struct stat info {};
  if (fstatat(parent_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT;
  kelpra::UniqueFd fd(openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  const bool emptied = RemoveContents(std::move(fd));
  return unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 && emptied;
}

std::string ParentOf(const std::string& path) {
  const size_t sep = path.rfind('/');
  if (sep == std::string::npos) return ".";
  return sep == 0 ? "/" : path.substr(0, sep);
}

// The mount point of the file system holding path (or, for a missing path,
// its nearest existing ancestor): walk up while the device stays the same.
std::optional<std::string> MountPointOf(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path current = fs::absolute(path, error);
  if (error) return std::nullopt;
  current = current.lexically_normal();
  if (!current.has_filename() && current != current.root_path()) current = current.parent_path();
  struct stat info {};
  // A link lives on the disk of the directory holding it.
  while (lstat(current.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) {
    if (current == current.root_path()) return std::nullopt;
    current = current.parent_path();
  }
  std::unique_ptr<char, decltype(&free)> real(realpath(current.c_str(), nullptr), &free);
  if (real == nullptr || stat(real.get(), &info) != 0) return std::nullopt;
  std::string mount = real.get();
  while (mount != "/") {
    const std::string parent = ParentOf(mount);
    struct stat parent_info {};
    if (stat(parent.c_str(), &parent_info) != 0 || parent_info.st_dev != info.st_dev) break;
    mount = parent;
  }
  return mount;
}

}  // namespace

extern "C" KELPRA_API int32_t sys_DeleteFile(const char* path) {
  try {
    const std::optional<std::string> fs_path = kelpra::FsPath(path);
    // unlink refuses a directory by itself (EISDIR).
    return fs_path && unlink(fs_path->c_str()) == 0 ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t sys_RemoveDirectory(const char* path) {
  try {
    const std::optional<std::string> fs_path = kelpra::FsPath(path);
    return fs_path && rmdir(fs_path->c_str()) == 0 ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t delete_path(const char* path) {
  try {
    std::optional<std::string> fs_path = kelpra::FsPath(path);
    if (!fs_path || fs_path->empty()) return -1;
    // A trailing separator would make the system follow a final link.
    const std::string target = WithoutTrailingSeparators(*fs_path);
    if (target == "/") return -1;
    struct stat info {};
    if (lstat(target.c_str(), &info) != 0) return -1;
    return RemoveEntry(AT_FDCWD, target.c_str()) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t create_path(const char* path) {
  try {
    const std::optional<std::string> fs_path = kelpra::FsPath(path);
    if (!fs_path || fs_path->empty()) return -1;
    const std::string target = WithoutTrailingSeparators(*fs_path);
    // Each prefix in turn; failures (mostly EEXIST) are judged by the end state.
    for (size_t end = 1; end <= target.size(); ++end) {
      if (end < target.size() && target[end] != '/') continue;
      if (target[end - 1] == '/') continue;
      mkdir(target.substr(0, end).c_str(), 0777);
    }
    struct stat info {};
    return stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t is_file_exist(const char* path) {
  try {
    const std::optional<std::string> fs_path = kelpra::FsPath(path);
    struct stat info {};
    return fs_path && lstat(fs_path->c_str(), &info) == 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" KELPRA_API int32_t sys_GetCurrentPath(char* out, int32_t size) {
  try {
    std::string buffer(256, '\0');
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return -1;
      buffer.resize(buffer.size() * 2);
    }
    buffer.resize(std::strlen(buffer.c_str()));
    const std::optional<std::string> gbk = kelpra::Utf8ToGbk(WithoutTrailingSeparators(buffer));
    return gbk && kelpra::CopyOut(*gbk, out, size) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t sys_GetPathDrive(const char* path, char* out, int32_t size) {
  try {
    const std::optional<std::string> fs_path = kelpra::FsPath(path);
    if (!fs_path || fs_path->empty()) return -1;
    const std::optional<std::string> mount = MountPointOf(*fs_path);
    if (!mount) return -1;
    const std::optional<std::string> gbk = kelpra::Utf8ToGbk(*mount);
    return gbk && kelpra::CopyOut(*gbk, out, size) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t sys_GetDiskSpace(const char* drive, uint64_t* total,
                                               uint64_t* free_bytes) {
  if (total == nullptr || free_bytes == nullptr) return -1;
  try {
    const std::optional<std::string> fs_path = kelpra::FsPath(drive);
    struct statvfs info {};
    if (!fs_path || statvfs(fs_path->c_str(), &info) != 0) return -1;
    *total = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    *free_bytes = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    return 0;
  } catch (...) {
    return -1;
  }
}

FILE* kelpra::NativeOpenFile(const char* path, const char* mode) {
  if (mode == nullptr) return nullptr;
  try {
    const std::optional<std::string> fs_path = kelpra::FsPath(path);
    return fs_path ? std::fopen(fs_path->c_str(), mode) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

FILE* kelpra::NativeCreateNewFile(const char* path) {
  try {
    const std::optional<std::string> fs_path = kelpra::FsPath(path);
    if (!fs_path) return nullptr;
    kelpra::UniqueFd fd(
        open(fs_path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The umask may have taken bits away; the mode is exactly 0600.
    if (!fd.valid() || fchmod(fd.get(), 0600) != 0) return nullptr;
    FILE* stream = fdopen(fd.get(), "wb");
    if (stream != nullptr) fd.Release();
    return stream;
  } catch (...) {
    return nullptr;
  }
}

int32_t kelpra::NativeFlushFile(FILE* file) {
  if (file == nullptr) return -1;
  return std::fflush(file) == 0 && fsync(fileno(file)) == 0 ? 0 : -1;
}

int32_t kelpra::NativeReplaceFile(const char* from, const char* to) {
  try {
    const std::optional<std::string> fs_from = kelpra::FsPath(from);
    const std::optional<std::string> fs_to = kelpra::FsPath(to);
    if (!fs_from || !fs_to || std::rename(fs_from->c_str(), fs_to->c_str()) != 0) return -1;
    // The rename is durable only once its directory is. The file is replaced
    // either way, so a failure here is not reported as a failed replace.
    kelpra::UniqueFd dir(open(ParentOf(*fs_to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) fsync(dir.get());
    return 0;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t sys_SeekFile(FILE* file, int64_t offset, int32_t origin) {
  if (file == nullptr) return -1;
  return fseeko(file, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

extern "C" KELPRA_API int32_t sys_SetEndOfFile(FILE* file) {
  if (file == nullptr || std::fflush(file) != 0) return -1;
  const off_t end = ftello(file);
  if (end < 0) return -1;
  return ftruncate(fileno(file), end) == 0 ? 0 : -1;
}

namespace kelpra {

bool TimesOf(const SysFileInfo& info, const SysTime* last_access, timespec (&times)[2]) {
  times[0] = {0, UTIME_OMIT};
  times[1] = {0, UTIME_OMIT};
  if (last_access != nullptr && !FromSysTime(*last_access, &times[0])) return false;
  if ((info.known & KELPRA_INFO_TIME) != 0) {
    if (info.write_nanoseconds > 999999999u) return false;
    times[1] = {static_cast<time_t>(info.write_seconds), static_cast<long>(info.write_nanoseconds)};
  }
  return true;
}

bool ApplyInfo(int fd, const SysFileInfo& info, const SysTime* last_access, bool set_owner) {
  bool ok = true;
  if ((info.known & KELPRA_INFO_POSIX) != 0) {
    // Owner first: a change of owner clears the set-id bits the mode sets.
    if (set_owner && fchown(fd, info.owner, info.group) != 0) ok = false;
    if (fchmod(fd, static_cast<mode_t>(info.mode & 07777)) != 0) ok = false;
  }
  timespec times[2];
  if (!TimesOf(info, last_access, times) || futimens(fd, times) != 0) ok = false;
  return ok;
}

}  // namespace kelpra

extern "C" KELPRA_API int32_t sys_CanSetOwner(void) { return geteuid() == 0 ? 1 : 0; }
