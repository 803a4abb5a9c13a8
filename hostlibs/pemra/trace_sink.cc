// The trace sink: one lock, one open file, rotated by size. Each line is
// encoded for the log (trace_text.h) and then one write, so lines of other
// threads and other processes never interleave.
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "trace_file.h"
#include "trace_line.h"
#include "trace_sink.h"
#include "trace_text.h"

namespace pemra {
namespace {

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
    const std::string_view logged = encoder_.Encode(line, length, logged_);
    RotateIfFull(logged.size());
    if (!file_.valid() && !file_.Open(directory_, path_)) return false;
    return file_.Write(logged.data(), logged.size());
  }

  // The target is fixed by the first call: later changes of the current
  // directory or the environment do not move the log.
  bool Resolve() {
    if (!path_.empty()) return true;
    const char* named = std::getenv(kTraceEnv);
    std::string path;
    if (!FullTracePath(named != nullptr && *named != '\0' ? named : kDefaultTraceFile, path,
                       directory_)) {
      return false;
    }
    rotated_path_ = path + ".1";
    max_bytes_ = MaxBytesFromEnv();
    path_ = std::move(path);
    return true;
  }

  // Moves a full file to vornu.log.1 (replacing the older one) so the next
  // line starts a new file.
  void RotateIfFull(size_t incoming) {
    uint64_t size = 0;
    if (!file_.valid() || !file_.Size(size)) return;
    if (size == 0 || size + incoming <= max_bytes_) return;
    // Another process rotated it already: follow to the new file instead of
    // pushing that one over the rotated file.
    if (!file_.IsNamed(path_) || RenameOver(path_, rotated_path_)) file_.Close();
    // A failed rename keeps appending to the full file rather than losing lines.
  }

  std::mutex mutex_;
  std::string path_;
  std::string rotated_path_;
  std::string directory_;
  uint64_t max_bytes_ = kDefaultMaxBytes;
  LogEncoder encoder_;
  char logged_[kLoggedCapacity];  // the encoded line, kept off callers' stacks
  TraceFile file_;
};

TraceSink g_sink;

}  // namespace

bool AppendTrace(int32_t level, const char* text) noexcept { return g_sink.Append(level, text); }

}  // namespace pemra
