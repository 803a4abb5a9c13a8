// Helpers shared by the POSIX implementation files; not exported.
#ifndef VORNU_KELPRA_POSIX_INTERNAL_H_
#define VORNU_KELPRA_POSIX_INTERNAL_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "kelpra.h"
#include "kelpra_internal.h"

namespace kelpra {

// A directory opened to walk through it, never through a link in its place.
#if defined(O_PATH)
inline constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
inline constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// A file descriptor closed on scope exit.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.Release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A directory stream closed on scope exit.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// A path argument of the module in file-system form; nullopt for a null or
// unconvertible one.
inline std::optional<std::string> FsPath(const char* gbk) {
  if (gbk == nullptr) return std::nullopt;
  return GbkToUtf8(gbk);
}

// Local-time SysTime of a file time and back; false when out of range.
bool ToSysTime(const timespec& time, SysTime* out);
bool FromSysTime(const SysTime& time, timespec* out);

// Attribute bits of an lstat result.
uint32_t AttributesOf(const struct stat& info);
// The SysFileInfo of an lstat or fstat result.
SysFileInfo FileInfoOf(const struct stat& info);
// The access time (last_access, may be null) and the write time of info
// (where KELPRA_INFO_TIME is known) for utimensat; UTIME_OMIT for either
// left out. False when a time is out of range.
bool TimesOf(const SysFileInfo& info, const SysTime* last_access, timespec (&times)[2]);

// Why OpenTrustedDir gave no directory: unsafe when a link on the way was
// refused (component names it, file-system form), else the path is missing
// or not a directory.
struct TrustedRefusal {
  bool unsafe = false;
  std::string component;
};

// Opens directory path (file-system form; relative ones from the current
// directory) one component at a time, as sys_CheckPath describes. Invalid
// on refusal, with the reason in *refusal when it is not null.
UniqueFd OpenTrustedDir(const std::string& path, bool follow_last, TrustedRefusal* refusal);

// Below a session's root (beneath_posix.cc). The root's descriptor,
// borrowed (-1 for a null session).
int SessionRoot(const SysBeneath* session);
// A relative path (GBK) in file-system form without empty components;
// nullopt when it names nothing or holds a "." or ".." component.
std::optional<std::string> JoinedBelow(const char* relative);
// Opens joined below the directory root with flags (and mode 0666 where
// they create), never through a link at any level: one openat2 where the
// kernel has it, else a walk. A descriptor, or -1 with errno set.
int OpenBelow(int root, const std::string& joined, int flags);

// Applies info to an open file or directory as sys_OutSetInfo describes
// (files_posix.cc). False when a part asked for failed.
bool ApplyInfo(int fd, const SysFileInfo& info, const SysTime* last_access, bool set_owner);

}  // namespace kelpra

// A file being restored: its descriptor and the bytes written so far, at
// whose end the next write lands.
struct SysOutFile {
  kelpra::UniqueFd fd;
  off_t size = 0;
};

#endif  // VORNU_KELPRA_POSIX_INTERNAL_H_
