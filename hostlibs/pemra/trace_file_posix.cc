// The trace file on POSIX: an O_APPEND descriptor, each line one write(2).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "trace_file.h"

namespace pemra {

// Supplies the clock, path and file calls for the sink, which holds its lock around them. A
// TraceFile keeps one descriptor between lines; Size and IsNamed examine it before a write to
// decide on rotation, and Close lets the next Open start a new file.
TraceStamp StampNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return TraceStamp{local.tm_year + 1900,
                    local.tm_mon + 1,
                    local.tm_mday,
                    local.tm_hour,
                    local.tm_min,
                    local.tm_sec,
                    static_cast<int>(now.tv_nsec / 1000000),
                    static_cast<uint32_t>(getpid()),
                    static_cast<uint32_t>(gettid())};
}

bool FullTracePath(const char* file, std::string& path, std::string& directory) {
  try {
    // With /srv as the current directory, "log/vornu.log" gives the path /srv/log/vornu.log and
    // the directory /srv/log.
    const std::filesystem::path target = std::filesystem::absolute(file);
    directory = target.parent_path().string();
    path = target.string();
    return true;
  } catch (...) {
    return false;
  }
}

bool RenameOver(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

bool TraceFile::Open(const std::string& directory, const std::string& path) {
  Close();
  // The result is ignored because the directory usually exists already; if it is truly
  // unavailable, open fails below.
  mkdir(directory.c_str(), 0750);
  handle_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  return valid();
}

void TraceFile::Close() {
  if (valid()) close(static_cast<int>(handle_));
  handle_ = kClosed;
}

bool TraceFile::Size(uint64_t& bytes) const {
  struct stat open_file {};
  if (!valid() || fstat(static_cast<int>(handle_), &open_file) != 0) return false;
  bytes = static_cast<uint64_t>(open_file.st_size);
  return true;
}

// Device and inode together identify a file, so a path that is gone or was recreated gives false.
bool TraceFile::IsNamed(const std::string& path) const {
  struct stat open_file {};
  struct stat named {};
  return valid() && fstat(static_cast<int>(handle_), &open_file) == 0 &&
         stat(path.c_str(), &named) == 0 && named.st_ino == open_file.st_ino &&
         named.st_dev == open_file.st_dev;
}

bool TraceFile::Write(const char* data, size_t length) {
  ssize_t written;
  do {
    written = write(static_cast<int>(handle_), data, length);
  } while (written < 0 && errno == EINTR);
  // A short write is not continued: another process could append between the two parts.
  return written == static_cast<ssize_t>(length);
}

}  // namespace pemra
