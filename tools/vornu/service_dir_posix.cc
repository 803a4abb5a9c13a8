#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "service_dir.h"

namespace vornu::cli {

namespace fs = std::filesystem;

ServiceDir::ServiceDir(const fs::path& dir) : dir_(fs::absolute(dir)) {
  std::error_code error;
  for (const char* sub : {"data", "log"}) {
    fs::create_directories(dir_ / sub, error);
    if (error) {
      throw ServiceDirError("cannot create " + (dir_ / sub).string() + ": " + error.message());
    }
  }
  const fs::path lock = dir_ / "data" / "vornu.lock";
  lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    throw ServiceDirError("cannot open " + lock.string() + ": " + std::strerror(errno));
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    const int cause = errno;
    ::close(lock_fd_);
    lock_fd_ = -1;
    if (cause == EWOULDBLOCK) {
      throw ServiceDirError("a vornu service already runs in " + dir_.string());
    }
    throw ServiceDirError("cannot lock " + lock.string() + ": " + std::strerror(cause));
  }
  // The lock file names the holder, for people who look.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock_fd_, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::write(lock_fd_, pid.data(), pid.size());
  }
}

ServiceDir::~ServiceDir() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace vornu::cli
