#include <windows.h>

#include <cstdio>
#include <string>

#include "host_system.h"
#include "kelpra.h"
#include "service_dir.h"

namespace vornu::cli {

namespace fs = std::filesystem;

namespace {

// The lock file, opened for reading and writing and shared so that others
// may look at it; never a reparse point followed.
HANDLE OpenLockFile(const fs::path& lock) {
  return CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Locks a byte far beyond the holder's pid, so that readers of the pid are
// not kept out by the lock.
bool TryLock(HANDLE file) {
  OVERLAPPED at{};
  at.OffsetHigh = 0x7fffffff;
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

}  // namespace

ServiceDir::ServiceDir(const fs::path& dir) : dir_(fs::absolute(dir)) {
  std::error_code error;
  for (const char* sub : {"data", "log"}) {
    fs::create_directories(dir_ / sub, error);
    if (error) {
      throw ServiceDirError("cannot create " + Utf8Of(dir_ / sub) + ": " + error.message());
    }
  }
  const fs::path lock = dir_ / "data" / "vornu.lock";
  HANDLE file = OpenLockFile(lock);
  if (file == INVALID_HANDLE_VALUE) {
    throw ServiceDirError("cannot open " + Utf8Of(lock) + ": " + SystemErrorText(GetLastError()));
  }
  if (!TryLock(file)) {
    const DWORD cause = GetLastError();
    CloseHandle(file);
    if (cause == ERROR_LOCK_VIOLATION || cause == ERROR_IO_PENDING) {
      throw ServiceDirError("a vornu service already runs in " + Utf8Of(dir_));
    }
    throw ServiceDirError("cannot lock " + Utf8Of(lock) + ": " + SystemErrorText(cause));
  }
  lock_ = reinterpret_cast<intptr_t>(file);
  // The lock file names the holder, for people who look.
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  if (SetEndOfFile(file) != 0) {
    WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  }
}

ServiceDir::~ServiceDir() {
  if (lock_ != -1) CloseHandle(reinterpret_cast<HANDLE>(lock_));  // the lock goes with it
}

namespace {

// The hash of a directory that names its pipe: absolute, its separators and
// case as Windows compares them.
std::string PipeNameOf(const fs::path& dir) {
  std::wstring text = fs::absolute(dir).lexically_normal().make_preferred().wstring();
  while (text.size() > 3 && text.back() == L'\\') text.pop_back();
  CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  const std::string utf8 = Utf8Of(fs::path(text));
  SysHash hash;
  sys_HashStart(&hash);
  sys_HashAdd(&hash, utf8.data(), utf8.size());
  char name[32];
  std::snprintf(name, sizeof name, "%016llx",
                static_cast<unsigned long long>(sys_HashValue(&hash)));
  return name;
}

}  // namespace

std::string DefaultEndpoint(const fs::path& dir) { return "pipe:" + PipeNameOf(dir); }

std::string DefaultListenEndpoint(const fs::path& dir) { return DefaultEndpoint(dir); }

std::string EndpointHelp() {
  return "pipe:NAME (\\\\.\\pipe\\vornu-NAME) or tcp:[HOST:]PORT (default: the directory's "
         "pipe)";
}

// The pipe "pipe:NAME" is \\.\pipe\vornu-NAME: there while a service
// listens, busy when every instance is taken.
bool ServiceRunsIn(const fs::path& dir) {
  const std::wstring pipe = L"\\\\.\\pipe\\vornu-" + fs::path(PipeNameOf(dir)).wstring();
  return WaitNamedPipeW(pipe.c_str(), 1) != 0 || GetLastError() == ERROR_SEM_TIMEOUT;
}

}  // namespace vornu::cli
