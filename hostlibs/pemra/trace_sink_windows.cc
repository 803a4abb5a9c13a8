// The trace file on Win32: one handle opened for appending only, each line
// one WriteFile, so lines of other threads and other processes never
// interleave.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "trace_line.h"
#include "trace_sink.h"

namespace pemra {
namespace {

class UniqueHandle {
 public:
  UniqueHandle() = default;
  ~UniqueHandle() { Reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TraceStamp StampNow() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  return TraceStamp{local.wYear,
                    local.wMonth,
                    local.wDay,
                    local.wHour,
                    local.wMinute,
                    local.wSecond,
                    local.wMilliseconds,
                    static_cast<uint32_t>(GetCurrentProcessId()),
                    static_cast<uint32_t>(GetCurrentThreadId())};
}

uint64_t MaxBytesFromEnv() {
  const char* text = std::getenv(kMaxBytesEnv);
  if (text == nullptr || *text < '0' || *text > '9') return kDefaultMaxBytes;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0' && value > 0 ? value : kDefaultMaxBytes;
}

// Length of the directory part of an ANSI (GBK) path, stepping over
// two-byte characters so that a trail byte 0x5C is never a separator.
size_t DirectoryLength(const std::string& path) {
  size_t last = std::string::npos;
  for (size_t at = 0; at < path.size(); ++at) {
    const auto byte = static_cast<unsigned char>(path[at]);
    if (byte >= 0x81 && byte <= 0xFE && at + 1 < path.size()) {
      ++at;
    } else if (byte == '\\' || byte == '/') {
      last = at;
    }
  }
  return last == std::string::npos ? 0 : last;
}

bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
    DWORD written = 0;
    return WriteFile(file_.get(), line, static_cast<DWORD>(length), &written, nullptr) &&
           written == length;
  }

  // The target is fixed by the first call: later changes of the current
  // directory or the environment do not move the log.
  bool Resolve() {
    if (!path_.empty()) return true;
    const char* named = std::getenv(kTraceEnv);
    const char* file = named != nullptr && *named != '\0' ? named : kDefaultTraceFile;
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(file, sizeof full, full, nullptr);
    if (length == 0 || length >= sizeof full) return false;
    path_ = full;
    directory_ = path_.substr(0, DirectoryLength(path_));
    rotated_path_ = path_ + ".1";
    max_bytes_ = MaxBytesFromEnv();
    return true;
  }

  bool Open() {
    if (file_.valid()) return true;
    // One level only: the host owns the directories above.
    if (!directory_.empty()) CreateDirectoryA(directory_.c_str(), nullptr);
    // Append-only access: every write lands at the end, whoever else writes.
    // Others may rename the file away while it is open (rotation).
    file_.Reset(CreateFileA(path_.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file_.valid();
  }

  // Moves a full file to vornu.log.1 (replacing the older one) so the next
  // line starts a new file. The size comes from the file itself, which also
  // counts what other processes appended.
  void RotateIfFull(size_t incoming) {
    LARGE_INTEGER size{};
    if (!file_.valid() || !GetFileSizeEx(file_.get(), &size)) return;
    const auto bytes = static_cast<uint64_t>(size.QuadPart);
    if (bytes == 0 || bytes + incoming <= max_bytes_) return;
    UniqueHandle named;
    named.Reset(CreateFileA(path_.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    // Another process rotated it already: follow to the new file instead of
    // pushing that one over the rotated file.
    const bool renamed_elsewhere = !named.valid() || !SameFile(named.get(), file_.get());
    named.Reset();
    if (renamed_elsewhere ||
        MoveFileExA(path_.c_str(), rotated_path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      file_.Reset();
    }
    // A failed rename keeps appending to the full file rather than losing lines.
  }

  std::mutex mutex_;
  std::string path_;
  std::string rotated_path_;
  std::string directory_;
  uint64_t max_bytes_ = kDefaultMaxBytes;
  UniqueHandle file_;
};

TraceSink g_sink;

}  // namespace

bool AppendTrace(int32_t level, const char* text) noexcept { return g_sink.Append(level, text); }

}  // namespace pemra
