// The trace file on POSIX: one O_APPEND descriptor kept open, each line one
// write(2), so lines of other threads and other processes never interleave.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "trace_line.h"
#include "trace_sink.h"

namespace pemra {
namespace {

class UniqueFd {
 public:
  UniqueFd() = default;
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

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

// strtoull rather than std::from_chars: the latter brings a unique symbol
// that would keep the library loaded after dlclose.
uint64_t MaxBytesFromEnv() {
  const char* text = std::getenv(kMaxBytesEnv);
  if (text == nullptr || *text < '0' || *text > '9') return kDefaultMaxBytes;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0' && value > 0 ? value : kDefaultMaxBytes;
}

class TraceSink {
 public:
  bool Append(int32_t level, const char* text) noexcept {
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      return AppendLocked(level, text);
    } catch (...) {
      return false;
    }
  }

 private:
  bool AppendLocked(int32_t level, const char* text) {
    if (!Resolve()) return false;
    // Stamped under the lock, so times in the file never go back.
    char line[kLineCapacity];
    const size_t length = FormatTraceLine(StampNow(), level, text, line);
    RotateIfFull(length);
    if (!Open()) return false;
    ssize_t written;
    do {
      written = write(file_.get(), line, length);
    } while (written < 0 && errno == EINTR);
    return written == static_cast<ssize_t>(length);
  }

  // The target is fixed by the first call: later changes of the current
  // directory or the environment do not move the log.
  bool Resolve() noexcept {
    if (!path_.empty()) return true;
    try {
      const char* named = std::getenv(kTraceEnv);
      const std::filesystem::path target =
          std::filesystem::absolute(named != nullptr && *named != '\0' ? named : kDefaultTraceFile);
      directory_ = target.parent_path().string();
      rotated_path_ = target.string() + ".1";
      max_bytes_ = MaxBytesFromEnv();
      path_ = target.string();
      return true;
    } catch (...) {
      path_.clear();
      return false;
    }
  }

  bool Open() {
    if (file_.valid()) return true;
    // One level only: the host owns the directories above.
    mkdir(directory_.c_str(), 0750);
    file_.Reset(open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
    return file_.valid();
  }

  // Moves a full file to vornu.log.1 (replacing the older one) so the next
  // line starts a new file. The size comes from the file itself, which also
  // counts what other processes appended.
  void RotateIfFull(size_t incoming) {
    struct stat open_file {};
    if (!file_.valid() || fstat(file_.get(), &open_file) != 0) return;
    const auto size = static_cast<uint64_t>(open_file.st_size);
    if (size == 0 || size + incoming <= max_bytes_) return;
    struct stat named {};
    const bool renamed_elsewhere = stat(path_.c_str(), &named) != 0 ||
                                   named.st_ino != open_file.st_ino ||
                                   named.st_dev != open_file.st_dev;
    // Another process rotated it already: follow to the new file instead of
    // pushing that one over the rotated file.
    if (renamed_elsewhere || rename(path_.c_str(), rotated_path_.c_str()) == 0) {
      file_.Reset();
    }
    // A failed rename keeps appending to the full file rather than losing lines.
  }

  std::mutex mutex_;
  std::string path_;
  std::string rotated_path_;
  std::string directory_;
  uint64_t max_bytes_ = kDefaultMaxBytes;
  UniqueFd file_;
};

TraceSink g_sink;

}  // namespace

bool AppendTrace(int32_t level, const char* text) noexcept { return g_sink.Append(level, text); }

}  // namespace pemra
