// Restoring below a session's root on POSIX. A file is created with one
// openat2 from the root that follows no link (a walk where the kernel has
// none); an existing name, the rare case, is looked at before it is
// written over. Times, mode and owner go through the open descriptor.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "posix_internal.h"

namespace {

// The directory that holds joined, reached without a link, and the name of
// the entry in it; an invalid descriptor when it cannot be reached.
struct Parent {
  kelpra::UniqueFd owned;  // unset when the parent is the root itself
  int fd = -1;
  std::string name;
};

Parent ParentOf(int root, const std::string& joined) {
  Parent parent;
  const size_t sep = joined.rfind('/');
  if (sep == std::string::npos) {
    parent.fd = root;
    parent.name = joined;
    return parent;
  }
  parent.owned =
      kelpra::UniqueFd(kelpra::OpenBelow(root, joined.substr(0, sep), kelpra::kDirFlags));
  parent.fd = parent.owned.get();
  parent.name = joined.substr(sep + 1);
  return parent;
}

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// An existing name: only a regular file is written over, opened without
// waiting on a pipe or device. One with other hard links shares its data
// with names that may lie outside root: a new file takes its name instead.
kelpra::UniqueFd OverExisting(int root, const std::string& joined) {
  kelpra::UniqueFd file(
      kelpra::OpenBelow(root, joined, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return kelpra::UniqueFd();
  }
  if (info.st_nlink > 1) {
    file = kelpra::UniqueFd();
    const Parent parent = ParentOf(root, joined);
    if (parent.fd < 0 || unlinkat(parent.fd, parent.name.c_str(), 0) != 0) {
      return kelpra::UniqueFd();
    }
    return kelpra::UniqueFd(kelpra::OpenBelow(root, joined, kCreateFlags));
  }
  const int status = fcntl(file.get(), F_GETFL);
  if (status < 0 || fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return kelpra::UniqueFd();
  }
  if (info.st_size > 0 && ftruncate(file.get(), 0) != 0) return kelpra::UniqueFd();
  return file;
}

bool TimesFrom(const SysTime* last_access, const SysTime* last_write, timespec (&times)[2]) {
  times[0] = {0, UTIME_OMIT};
  times[1] = {0, UTIME_OMIT};
  return (last_access == nullptr || kelpra::FromSysTime(*last_access, &times[0])) &&
         (last_write == nullptr || kelpra::FromSysTime(*last_write, &times[1]));
}

}  // namespace

extern "C" KELPRA_API int32_t sys_BeneathMakeDir(SysBeneath* session, const char* relative) {
  const int root = kelpra::SessionRoot(session);
  if (root < 0) return -1;
  try {
    const std::optional<std::string> joined = kelpra::JoinedBelow(relative);
    if (!joined) return -1;
    // The usual case, a parent made by an entry before: one mkdirat in it.
    Parent parent = ParentOf(root, *joined);
    if (parent.fd >= 0 && mkdirat(parent.fd, parent.name.c_str(), 0777) == 0) return 0;
    // Missing parents are made one at a time; an existing name is judged
    // by the open that follows.
    kelpra::UniqueFd dir(fcntl(root, F_DUPFD_CLOEXEC, 0));
    size_t begin = 0;
    while (dir.valid() && begin < joined->size()) {
      size_t end = joined->find('/', begin);
      if (end == std::string::npos) end = joined->size();
      const std::string part = joined->substr(begin, end - begin);
      mkdirat(dir.get(), part.c_str(), 0777);
      dir = kelpra::UniqueFd(openat(dir.get(), part.c_str(), kelpra::kDirFlags));
      begin = end + 1;
    }
    return dir.valid() ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API SysOutFile* sys_BeneathCreate(SysBeneath* session, const char* relative) {
  const int root = kelpra::SessionRoot(session);
  if (root < 0) return nullptr;
  try {
    const std::optional<std::string> joined = kelpra::JoinedBelow(relative);
    if (!joined) return nullptr;
    // A new name can only be the regular file this call makes: nothing to
    // look at, nothing to cut.
    kelpra::UniqueFd fd(kelpra::OpenBelow(root, *joined, kCreateFlags));
    if (!fd.valid() && errno == EEXIST) fd = OverExisting(root, *joined);
    if (!fd.valid()) return nullptr;
    auto* file = new SysOutFile;
    file->fd = std::move(fd);
    return file;
  } catch (...) {
    return nullptr;
  }
}

extern "C" KELPRA_API int32_t sys_OutWrite(SysOutFile* file, const void* data, size_t size) {
  if (file == nullptr || (data == nullptr && size > 0)) return -1;
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t wrote = pwrite(file->fd.get(), at, size, file->size);
    if (wrote <= 0) return -1;
    at += wrote;
    size -= static_cast<size_t>(wrote);
    file->size += wrote;
  }
  return 0;
}

extern "C" KELPRA_API int32_t sys_OutSetInfo(SysOutFile* file, const SysFileInfo* info,
                                             const SysTime* last_access, int32_t set_owner) {
  if (file == nullptr || info == nullptr) return -1;
  return kelpra::ApplyInfo(file->fd.get(), *info, last_access, set_owner != 0) ? 0 : -1;
}

extern "C" KELPRA_API int32_t sys_OutSetTime(SysOutFile* file, const SysTime* /*creation*/,
                                             const SysTime* last_access,
                                             const SysTime* last_write) {
  // Linux keeps no settable creation time; that argument is ignored.
  timespec times[2];
  if (file == nullptr || !TimesFrom(last_access, last_write, times)) return -1;
  return futimens(file->fd.get(), times) == 0 ? 0 : -1;
}

extern "C" KELPRA_API int32_t sys_OutClose(SysOutFile* file) {
  if (file == nullptr) return 0;
  const int fd = file->fd.Release();
  delete file;
  return close(fd) == 0 ? 0 : -1;
}

extern "C" KELPRA_API int32_t sys_BeneathMakeLink(SysBeneath* session, const char* relative,
                                                  const char* target) {
  const int root = kelpra::SessionRoot(session);
  if (root < 0) return -1;
  try {
    const std::optional<std::string> fs_target = kelpra::FsPath(target);
    const std::optional<std::string> joined = kelpra::JoinedBelow(relative);
    if (!fs_target || fs_target->empty() || !joined) return -1;
    const Parent parent = ParentOf(root, *joined);
    if (parent.fd < 0) return -1;
    const char* name = parent.name.c_str();
    struct stat info {};
    if (fstatat(parent.fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
      // A directory stays (its content may be restored already); a file or
      // link of the name gives way, as a restored file is written over one.
      if (S_ISDIR(info.st_mode) || unlinkat(parent.fd, name, 0) != 0) return -1;
    }
    return symlinkat(fs_target->c_str(), parent.fd, name) == 0 ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t sys_BeneathSetInfo(SysBeneath* session, const char* relative,
                                                 const SysFileInfo* info,
                                                 const SysTime* last_access, int32_t set_owner) {
  const int root = kelpra::SessionRoot(session);
  if (root < 0 || info == nullptr) return -1;
  try {
    const std::optional<std::string> joined = kelpra::JoinedBelow(relative);
    if (!joined) return -1;
    // A directory is changed through its own descriptor; a link by its
    // name, never its target.
    const kelpra::UniqueFd dir(
        kelpra::OpenBelow(root, *joined, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid())
      return kelpra::ApplyInfo(dir.get(), *info, last_access, set_owner != 0) ? 0 : -1;
    const Parent parent = ParentOf(root, *joined);
    const char* name = parent.name.c_str();
    struct stat found {};
    if (parent.fd < 0 || fstatat(parent.fd, name, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(found.st_mode)) {
      return -1;
    }
    timespec times[2];
    if (!kelpra::TimesOf(*info, last_access, times)) return -1;
    bool ok = true;
    if ((info->known & KELPRA_INFO_POSIX) != 0 && set_owner != 0 &&
        fchownat(parent.fd, name, info->owner, info->group, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    }
    if (utimensat(parent.fd, name, times, AT_SYMLINK_NOFOLLOW) != 0) ok = false;
    return ok ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t sys_BeneathSetTime(SysBeneath* session, const char* relative,
                                                 const SysTime* /*creation*/,
                                                 const SysTime* last_access,
                                                 const SysTime* last_write) {
  const int root = kelpra::SessionRoot(session);
  if (root < 0) return -1;
  try {
    timespec times[2];
    const std::optional<std::string> joined = kelpra::JoinedBelow(relative);
    if (!joined || !TimesFrom(last_access, last_write, times)) return -1;
    const Parent parent = ParentOf(root, *joined);
    if (parent.fd < 0) return -1;
    return utimensat(parent.fd, parent.name.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
  } catch (...) {
    return -1;
  }
}
