/*
 * Claims a directory for one service and names the socket its clients use. The constructor creates
 * the subdirectories, opens the lock file, locks it and records the pid, in that order; the
 * destructor lets go by closing the descriptor. The endpoint functions need no ServiceDir object.
 */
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
  // O_CLOEXEC keeps programs this process executes from inheriting the descriptor, and the lock
  // with it; O_NOFOLLOW refuses a symbolic link as the lock file.
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    throw ServiceDirError("cannot open " + lock.string() + ": " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may change errno.
    const int cause = errno;
    ::close(fd);
    if (cause == EWOULDBLOCK) {
      throw ServiceDirError("a vornu service already runs in " + dir_.string());
    }
    throw ServiceDirError("cannot lock " + lock.string() + ": " + std::strerror(cause));
  }
  lock_ = fd;
  // The lock file names the holder, for people who look.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied only under the lock, so a refused second service leaves the holder's pid readable.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, pid.data(), pid.size());
  }
}

ServiceDir::~ServiceDir() {
  if (lock_ >= 0) ::close(static_cast<int>(lock_));
}

std::string DefaultEndpoint(const fs::path& dir) {
  return "unix:" + (fs::absolute(dir) / "data" / "vornu.sock").lexically_normal().string();
}

std::string DefaultListenEndpoint(const fs::path& /*dir*/) { return "unix:data/vornu.sock"; }

std::string EndpointHelp() { return "unix:PATH or tcp:[HOST:]PORT (default: DIR/data/vornu.sock)"; }

bool ServiceRunsIn(const fs::path& dir) {
  std::error_code ignored;
  return fs::is_socket(dir / "data" / "vornu.sock", ignored);
}

}  // namespace vornu::cli
