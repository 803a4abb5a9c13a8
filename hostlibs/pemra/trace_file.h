// The file primitive beneath the trace sink, one implementation per platform
// (trace_file_posix.cc, trace_file_windows.cc): an append-only file whose
// every write lands whole at its end, whoever else appends.
#ifndef VORNU_HOSTLIBS_PEMRA_TRACE_FILE_H_
#define VORNU_HOSTLIBS_PEMRA_TRACE_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "trace_line.h"

namespace pemra {

// The local time to milliseconds, the process and the calling thread.
TraceStamp StampNow();

// The absolute form of a trace file's name and its directory part; false
// when it has none.
bool FullTracePath(const char* file, std::string& path, std::string& directory);

// Renames from over to, replacing to; false when it failed.
bool RenameOver(const std::string& from, const std::string& to);

class TraceFile {
 public:
  TraceFile() = default;
  ~TraceFile() { Close(); }
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  bool valid() const { return handle_ != kClosed; }
  // Makes the directory (one level only: the host owns those above) and
  // opens path for appending, created when missing. Others may rename the
  // file away while it is open.
  bool Open(const std::string& directory, const std::string& path);
  void Close();
  // The open file's size, which counts what other processes appended.
  bool Size(uint64_t& bytes) const;
  // Whether path still names the open file (no one rotated it away).
  bool IsNamed(const std::string& path) const;
  // One write of the whole buffer; false when less was written.
  bool Write(const char* data, size_t length);

 private:
  // A descriptor or a handle; -1 is the closed value of both.
  static constexpr intptr_t kClosed = -1;
  intptr_t handle_ = kClosed;
};

}  // namespace pemra

#endif  // VORNU_HOSTLIBS_PEMRA_TRACE_FILE_H_
