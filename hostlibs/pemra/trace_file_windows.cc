// The trace file on Win32: a handle opened for appending only, each line one
// WriteFile.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "trace_file.h"

namespace pemra {

namespace {

// Carries out the sink's file calls through ANSI Win32 functions, with one handle kept open
// between lines. Sharing includes delete because the sink renames the file while this handle is
// still open and closes it only afterwards. Size and IsNamed query that handle, so they tell of
// the file actually being written, even after another process has renamed it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE AsHandle(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Length of the directory part of an ANSI (GBK) path, stepping over
// two-byte characters so that a trail byte 0x5C is never a separator.
size_t DirectoryLength(const std::string& path) {
  // "C:\log\vornu.log" gives 6, the index of the last separator, so the directory is "C:\log";
  // without a separator the result is 0.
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

// Volume serial number and both index halves must agree; if either query fails, the files count as
// different.
bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

}  // namespace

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

bool FullTracePath(const char* file, std::string& path, std::string& directory) {
  char full[MAX_PATH];
  const DWORD length = GetFullPathNameA(file, sizeof full, full, nullptr);
  // When the buffer is too small, the call returns the size it needs, so a length at or above the
  // buffer's size means no usable path.
  if (length == 0 || length >= sizeof full) return false;
  path = full;
  directory = path.substr(0, DirectoryLength(path));
  return true;
}

bool RenameOver(const std::string& from, const std::string& to) {
  // Without the replace flag, the move would fail as soon as an older rotated file exists.
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool TraceFile::Open(const std::string& directory, const std::string& path) {
  Close();
  if (!directory.empty()) CreateDirectoryA(directory.c_str(), nullptr);
  // Append-only access: every write lands at the end, whoever else writes.
  const HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE converts to -1, the same as kClosed, so a failed open leaves the object
  // closed.
  handle_ = reinterpret_cast<intptr_t>(file);
  return valid();
}

void TraceFile::Close() {
  if (valid()) CloseHandle(AsHandle(handle_));
  handle_ = kClosed;
}

bool TraceFile::Size(uint64_t& bytes) const {
  LARGE_INTEGER size{};
  if (!valid() || !GetFileSizeEx(AsHandle(handle_), &size)) return false;
  bytes = static_cast<uint64_t>(size.QuadPart);
  return true;
}

bool TraceFile::IsNamed(const std::string& path) const {
  if (!valid()) return false;
  // OPEN_EXISTING keeps this check from creating the file when the path has been renamed away.
  const HANDLE named = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  const bool same = SameFile(named, AsHandle(handle_));
  CloseHandle(named);
  return same;
}

bool TraceFile::Write(const char* data, size_t length) {
  DWORD written = 0;
  return WriteFile(AsHandle(handle_), data, static_cast<DWORD>(length), &written, nullptr) &&
         written == length;
}

}  // namespace pemra
