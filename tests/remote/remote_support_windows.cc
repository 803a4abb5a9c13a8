// The Windows side of the cross-process test support: child processes on
// anonymous pipes, raw peers on the service's named pipe or on Winsock.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "remote_support.h"

namespace vornu_test {

namespace {

// Resetting the handle makes a second call harmless, which Finish and the destructor rely on.
void CloseIfOpen(HANDLE& handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = nullptr;
}

// One argument as the C runtime of the child splits the command line.
std::string Quoted(const std::string& arg) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (const char c : arg) {
    // Backslashes are held back until the next character is known, because they are special only
    // in front of a quote.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote each backslash is doubled and one more escapes the quote: one backslash and a
    // quote become three backslashes and a quote. Before other characters they stay as they are.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

// The environment block: the additions, then ours without the names they set.
std::string EnvironmentBlock(const std::vector<std::string>& additions) {
  std::string block;
  std::vector<std::string> names;
  for (const std::string& entry : additions) {
    block += entry + '\0';
    // The name keeps its '=', so that "PATH=" does not also match "PATHEXT=". Each addition must
    // therefore contain one; the comparison below would match everything with an empty name.
    names.push_back(entry.substr(0, entry.find('=') + 1));
  }
  char* own = GetEnvironmentStringsA();
  // The block is a run of zero-terminated strings, and an empty string ends it.
  for (const char* entry = own; entry != nullptr && *entry != '\0';
       entry += std::strlen(entry) + 1) {
    const std::string text(entry);
    const bool replaced = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      // Windows treats variable names without regard to case, so an added "PATH=" replaces an
      // inherited "Path=".
      return _strnicmp(text.c_str(), name.c_str(), name.size()) == 0;
    });
    if (!replaced) block += text + '\0';
  }
  if (own != nullptr) FreeEnvironmentStringsA(own);
  // The extra zero after the last entry's own terminator closes the block.
  return block + '\0';
}

// The static local makes the startup run once per process, however many socket peers are made and
// from whichever thread.
void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// The pipe name of this test process: services of other tests in parallel
// have their own.
std::string TestPipeName() { return "test-" + std::to_string(GetCurrentProcessId()); }

}  // namespace

// A null handle means not open. The process handle is kept until the destructor, since both the
// wait and the exit code need it.
struct ChildProcess::Native {
  HANDLE process = nullptr;
  HANDLE stdin_write = nullptr;
  HANDLE stdout_read = nullptr;
  DWORD pid = 0;
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env)
    : native_(new Native) {
  // Both ends of each pipe start out inheritable, because one attribute serves the whole pipe.
  // Ours lose the flag below; a child that inherited the write end of its own stdin would not see
  // end of file when Finish closes ours.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE stdin_read = nullptr;
  HANDLE stdout_write = nullptr;
  if (!CreatePipe(&stdin_read, &native_->stdin_write, &inherit, 0) ||
      !CreatePipe(&native_->stdout_read, &stdout_write, &inherit, 0)) {
    ADD_FAILURE() << "pipe";
    return;
  }
  // Our ends stay ours.
  SetHandleInformation(native_->stdin_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(native_->stdout_read, HANDLE_FLAG_INHERIT, 0);
  std::string command_line;
  for (const std::string& arg : argv)
    command_line += (command_line.empty() ? "" : " ") + Quoted(arg);
  std::string environment = EnvironmentBlock(env);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  // This flag makes the three handles below count, and they reach the child only because
  // CreateProcessA is told to let handles be inherited.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = stdin_read;
  startup.hStdOutput = stdout_write;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // Without a separate application name the program is taken from the first quoted argument of the
  // command line.
  if (CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, environment.data(),
                     nullptr, &startup, &info)) {
    native_->process = info.hProcess;
    native_->pid = info.dwProcessId;
    CloseHandle(info.hThread);
  } else {
    ADD_FAILURE() << "cannot start " << argv[0] << ": error " << GetLastError();
  }
  // The child has its own copies by now. If ours of stdout_write stayed open, PeekNamedPipe would
  // not fail after the child's end and ReadLine would wait out its timeout.
  CloseIfOpen(stdin_read);
  CloseIfOpen(stdout_write);
}

ChildProcess::~ChildProcess() {
  // Finish waits on the process handle, so that handle is closed after it.
  Finish();
  CloseIfOpen(native_->stdout_read);
  CloseIfOpen(native_->process);
}

int ChildProcess::pid() const { return static_cast<int>(native_->pid); }

std::optional<std::string> ChildProcess::ReadLine(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      // A child writing in text mode ends lines with "\r\n"; "ok\r\n" comes out as "ok", the same
      // as on POSIX.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (native_->stdout_read == nullptr) return std::nullopt;
    // Anonymous pipes have no overlapped reads: look, then read what is there.
    DWORD available = 0;
    if (!PeekNamedPipe(native_->stdout_read, nullptr, 0, nullptr, &available, nullptr)) {
      return std::nullopt;  // the child ended
    }
    if (available == 0) {
      // The deadline counts only while the pipe is empty, so output that is already there is still
      // read after it has passed.
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    char buffer[4096];
    DWORD count = 0;
    // Asking for no more than is available keeps ReadFile from blocking beyond the deadline.
    if (!ReadFile(native_->stdout_read, buffer, std::min<DWORD>(available, sizeof buffer), &count,
                  nullptr) ||
        count == 0) {
      return std::nullopt;
    }
    pending_.append(buffer, count);
  }
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string bytes = line + "\n";
  DWORD written = 0;
  if (native_->stdin_write != nullptr) {
    WriteFile(native_->stdin_write, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
              nullptr);
  }
}

int ChildProcess::Finish(int timeout_ms) {
  if (exit_code_) return *exit_code_;
  // End of file on stdin is the child's sign to stop, so it has to come before the wait.
  CloseIfOpen(native_->stdin_write);
  if (native_->process == nullptr) return -1;
  if (WaitForSingleObject(native_->process, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
    TerminateProcess(native_->process, 255);
    // TerminateProcess only starts the termination; this wait makes sure the process is gone on
    // return.
    WaitForSingleObject(native_->process, INFINITE);
    ADD_FAILURE() << "the service did not stop in time";
    exit_code_ = -1;
  } else {
    DWORD code = 0;
    GetExitCodeProcess(native_->process, &code);
    // Windows exit codes are unsigned, so a crash code such as 0xC0000005 appears here as the
    // negative -1073741819.
    exit_code_ = static_cast<int>(code);
  }
  return *exit_code_;
}

// A named pipe or a socket; reads are overlapped (pipe) or selected
// (socket), so that each can end at its deadline.
struct RawPeer::Channel {
  // Each constructor opens at most one of the two, and the other methods choose their branch by
  // which one is valid.
  HANDLE pipe = INVALID_HANDLE_VALUE;
  SOCKET socket = INVALID_SOCKET;
};

RawPeer::RawPeer(const std::string& local_path) : channel_(new Channel) {
  // Another client may take a freed instance between the wait and the next open, hence the loop:
  // 50 tries of up to 200 ms, about 10 seconds in all. An error other than a busy pipe, such as a
  // missing one, returns at once and leaves connected() false.
  for (int attempt = 0; attempt < 50; ++attempt) {
    channel_->pipe = CreateFileA(local_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (channel_->pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) return;
    WaitNamedPipeA(local_path.c_str(), 200);  // every instance taken: wait for the next
  }
}

RawPeer::RawPeer(int tcp_port) : channel_(new Channel) {
  // Socket calls fail until Winsock is started, so this stands first.
  StartWinsock();
  channel_->socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (channel_->socket == INVALID_SOCKET) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(tcp_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(channel_->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(channel_->socket);
    channel_->socket = INVALID_SOCKET;
  }
}

RawPeer::~RawPeer() {
  if (channel_->pipe != INVALID_HANDLE_VALUE) CloseHandle(channel_->pipe);
  if (channel_->socket != INVALID_SOCKET) closesocket(channel_->socket);
}

bool RawPeer::connected() const {
  return channel_->pipe != INVALID_HANDLE_VALUE || channel_->socket != INVALID_SOCKET;
}

void RawPeer::Send(const std::string& bytes) {
  if (channel_->socket != INVALID_SOCKET) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      // Chunks of at most 1 MiB keep the length within the int that send takes.
      const int count = send(channel_->socket, bytes.data() + sent,
                             static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 20)), 0);
      if (count <= 0) return;
      sent += static_cast<size_t>(count);
    }
    return;
  }
  if (channel_->pipe == INVALID_HANDLE_VALUE) return;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD written = 0;
  if (!WriteFile(channel_->pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr,
                 &overlapped) &&
      GetLastError() == ERROR_IO_PENDING) {
    // The kernel uses bytes and overlapped until the write is complete, so both must outlive it.
    // This wait has no deadline: Send returns when the other side has taken the data or the pipe
    // breaks.
    GetOverlappedResult(channel_->pipe, &overlapped, &written, TRUE);
  }
  CloseHandle(overlapped.hEvent);
}

void RawPeer::EndWriting() {
  if (channel_->socket != INVALID_SOCKET) shutdown(channel_->socket, SD_SEND);
}

long RawPeer::ReadSome(char* buffer, size_t size, int timeout_ms) {
  if (channel_->socket != INVALID_SOCKET) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(channel_->socket, &readable);
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 and 500000.
    timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    // Winsock ignores the first argument. A closed connection counts as readable too, and recv
    // then gives 0, reported as -1.
    if (select(0, &readable, nullptr, nullptr, &wait) <= 0) return 0;
    const int count = recv(channel_->socket, buffer, static_cast<int>(size), 0);
    return count > 0 ? count : -1;
  }
  if (channel_->pipe == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD count = 0;
  long result = -1;
  // A read that finishes at once and one left pending take the same path, as the byte count comes
  // from GetOverlappedResult in both cases. Other errors, like a broken pipe, keep -1.
  if (ReadFile(channel_->pipe, buffer, static_cast<DWORD>(size), nullptr, &overlapped) ||
      GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) {
      // Cancelling is only a request. The call below still waits for the read to end, because
      // buffer and overlapped must not go away under it, and bytes that arrived just before the
      // cancel are returned rather than lost.
      CancelIo(channel_->pipe);
    }
    const BOOL done = GetOverlappedResult(channel_->pipe, &overlapped, &count, TRUE);
    if (done && count > 0) {
      result = static_cast<long>(count);
    } else if (!done && GetLastError() == ERROR_OPERATION_ABORTED) {
      result = 0;  // nothing came in time
    }
  }
  CloseHandle(overlapped.hEvent);
  return result;
}

namespace {

// The string form of this process's user.
std::string OwnUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // Holds the TOKEN_USER and, behind it, the SID its pointer refers to, so the conversion to text
  // has to happen while this buffer lives.
  BYTE user[256];
  DWORD size = 0;
  char* sid = nullptr;
  const bool known = GetTokenInformation(token, TokenUser, user, sizeof user, &size) &&
                     ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid);
  CloseHandle(token);
  if (!known) return {};
  std::string text(sid);
  LocalFree(sid);
  return text;
}

// A new file whose access list is given as text from its creation on (Wine
// derives the file's mode from it then, and keeps no list set later).
void WriteFileWithList(const std::string& path, const std::string& bytes, const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr))
      << sddl;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // CREATE_NEW fails on an existing file, and opening one would keep its old access list, so any
  // earlier file goes first.
  DeleteFileA(path.c_str());
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr);
  LocalFree(descriptor);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

void WritePrivateFile(const std::string& path, const std::string& bytes) {
  const std::string user = OwnUserSid();
  ASSERT_FALSE(user.empty());
  // D:P starts an access list that takes nothing from the parent directory; its one entry allows
  // (A) full file access (FA) to the user.
  WriteFileWithList(path, bytes, "D:P(A;;FA;;;" + user + ")");
}

void WriteSharedFile(const std::string& path, const std::string& bytes) {
  const std::string user = OwnUserSid();
  ASSERT_FALSE(user.empty());
  // The second entry adds read access (FR) for Everyone (WD); only the owner's entry allows
  // writing.
  WriteFileWithList(path, bytes, "D:P(A;;FA;;;" + user + ")(A;;FR;;;WD)");
}

std::string TestEndpoint() { return "pipe:" + TestPipeName(); }

// Uses the same name as TestEndpoint, so both change together: process 77 gives "pipe:test-77"
// there and \\.\pipe\vornu-test-77 here.
std::string ServiceSocketPath() { return "\\\\.\\pipe\\vornu-" + TestPipeName(); }

std::string Utf8ToGbk(const std::string& utf8) {
  // The first call only measures and rejects malformed UTF-8, so the second can go without the
  // flag. Empty input also measures 0 and gives an empty result.
  const int wide_size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                            static_cast<int>(utf8.size()), nullptr, 0);
  if (wide_size <= 0) return {};
  std::wstring wide(static_cast<size_t>(wide_size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                      wide_size);
  // Code page 936 is GBK. Lengths are passed explicitly, so no terminator is counted: a three-byte
  // UTF-8 character becomes one wide character and then two bytes.
  const int size =
      WideCharToMultiByte(936, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string gbk(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(936, 0, wide.data(), wide_size, gbk.data(), size, nullptr, nullptr);
  return gbk;
}

}  // namespace vornu_test
