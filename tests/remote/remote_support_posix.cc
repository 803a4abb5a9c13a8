
/*
 * Runs the tests' child processes and raw connections on POSIX calls, with each wait for input or
 * exit bounded by a timeout. A child gets two pipes as its stdin and stdout; output is gathered in
 * pending_ and handed out line by line, and closing stdin asks the child to end before its exit
 * code is collected. A raw peer is one stream descriptor, Unix or loopback TCP, where -1 stands
 * for not connected and turns sending and reading into no-ops or a closed result. The rest
 * prepares files with exact modes and text in GBK.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "library_symbol.h"
#include "remote_support.h"
#include "work_dir.h"

extern char** environ;

namespace vornu_test {

// -1 marks what was never opened or started, or is closed already; the methods test for it before
// each use.
struct ChildProcess::Native {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env)
    : native_(new Native) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the original descriptors out of the child; the dup2 actions below make
  // copies 0 and 1, which do not carry the flag. If the child also held the write end of its own
  // stdin, closing ours would never give it end of file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> environment(env);
  // The additions stand first, so a lookup that stops at the first match finds them before an
  // inherited entry of the same name.
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  if (posix_spawn(&native_->pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    native_->pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here too: while this process holds the write end of stdout, a
  // read never reports that the child has ended.
  close(in_pipe[0]);
  close(out_pipe[1]);
  native_->stdin_fd = in_pipe[1];
  native_->stdout_fd = out_pipe[0];
}

ChildProcess::~ChildProcess() {
  Finish();
  if (native_->stdout_fd >= 0) close(native_->stdout_fd);
}

std::optional<std::string> ChildProcess::ReadLine(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Buffered lines are served before the deadline is looked at. With "a\nb" pending, "a" is
    // returned and "b" stays for the next call.
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || native_->stdout_fd < 0) return std::nullopt;
    pollfd entry{native_->stdout_fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t count = read(native_->stdout_fd, buffer, sizeof buffer);
    if (count <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(count));
  }
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string bytes = line + "\n";
  if (native_->stdin_fd >= 0) (void)!write(native_->stdin_fd, bytes.data(), bytes.size());
}

// The exit code is kept because a reaped child cannot be waited for again, and the destructor
// calls this even after a test has done so.
int ChildProcess::Finish(int timeout_ms) {
  if (exit_code_) return *exit_code_;
  if (native_->stdin_fd >= 0) {
    close(native_->stdin_fd);
    native_->stdin_fd = -1;
  }
  if (native_->pid < 0) return -1;
  int status = 0;
  // With WNOHANG waitpid gives 0 while the child runs; the one call that returns its pid also
  // reaps it and fills status.
  const bool ended = Eventually(
      [&] { return waitpid(native_->pid, &status, WNOHANG) == native_->pid; }, timeout_ms);
  if (!ended) {
    kill(native_->pid, SIGKILL);
    waitpid(native_->pid, &status, 0);
    ADD_FAILURE() << "the service did not stop in time";
    exit_code_ = -1;
  } else {
    // A child that exits with 3 gives 3; one ended by a signal has no exit code and gives -1.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return *exit_code_;
}

int ChildProcess::pid() const { return static_cast<int>(native_->pid); }

struct RawPeer::Channel {
  int fd = -1;
};

namespace {

// Gives a connected descriptor or -1, which is what connected() tests for.
int ConnectTo(int family, const sockaddr* address, socklen_t size) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, address, size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

RawPeer::RawPeer(const std::string& local_path) : channel_(new Channel) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, local_path.c_str(), sizeof address.sun_path - 1);
  channel_->fd = ConnectTo(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

RawPeer::RawPeer(int tcp_port) : channel_(new Channel) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(tcp_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  channel_->fd = ConnectTo(AF_INET, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

RawPeer::~RawPeer() {
  if (channel_->fd >= 0) ::close(channel_->fd);
}

bool RawPeer::connected() const { return channel_->fd >= 0; }

void RawPeer::Send(const std::string& bytes) {
  size_t sent = 0;
  while (channel_->fd >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process. A send may take only part of the bytes, so the loop goes on from
    // sent.
    const ssize_t count =
        send(channel_->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return;
    sent += static_cast<size_t>(count);
  }
}

void RawPeer::EndWriting() {
  if (channel_->fd >= 0) shutdown(channel_->fd, SHUT_WR);
}

long RawPeer::ReadSome(char* buffer, size_t size, int timeout_ms) {
  if (channel_->fd < 0) return -1;
  pollfd entry{channel_->fd, POLLIN, 0};
  // Poll also wakes when the other side hangs up; recv then gives 0, which becomes -1 and so stays
  // distinct from a timeout's 0.
  if (poll(&entry, 1, timeout_ms) <= 0) return 0;
  const ssize_t count = recv(channel_->fd, buffer, size, MSG_DONTWAIT);
  return count > 0 ? static_cast<long>(count) : -1;
}

std::string TestEndpoint() { return ""; }

void WritePrivateFile(const std::string& path, const std::string& bytes) {
  WriteFileBytes(path, bytes);
  // The umask does not apply to chmod, so the mode is exact whatever the file was created with.
  chmod(path.c_str(), 0600);
}

void WriteSharedFile(const std::string& path, const std::string& bytes) {
  WriteFileBytes(path, bytes);
  chmod(path.c_str(), 0644);
}

// Built from the current directory at each call, so a test must be in its own directory before it
// asks.
std::string ServiceSocketPath() {
  return (std::filesystem::current_path() / "data" / "vornu.sock").string();
}

std::string Utf8ToGbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  // Ample room, as GBK needs no more bytes than UTF-8 for the same character. A three-byte
  // character gets 10 bytes here, iconv writes 2 and leaves 8, and the resize below keeps 2.
  std::string out(utf8.size() * 2 + 4, '\0');
  char* in_ptr = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char* out_ptr = out.data();
  size_t out_left = out.size();
  const size_t converted = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (converted == static_cast<size_t>(-1)) return {};
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace vornu_test
