#include "remote_support.h"
#include "library_symbol.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vornu_test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env) {
  int in_pipe[2];
  int out_pipe[2];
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
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
  Finish();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

std::optional<std::string> ChildProcess::ReadLine(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdout_fd_ < 0) return std::nullopt;
    pollfd entry{stdout_fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t count = read(stdout_fd_, buffer, sizeof buffer);
    if (count <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(count));
  }
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string bytes = line + "\n";
  if (stdin_fd_ >= 0) (void)!write(stdin_fd_, bytes.data(), bytes.size());
}

int ChildProcess::Finish(int timeout_ms) {
  if (exit_code_) return *exit_code_;
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ < 0) return -1;
  int status = 0;
  const bool ended =
      Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms);
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    ADD_FAILURE() << "the service did not stop in time";
    exit_code_ = -1;
  } else {
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return *exit_code_;
}

Tromvel::Tromvel() {
  library = dlopen(TROMVEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(library, nullptr) << dlerror();
  proxy_regist_fun = FindSymbol<proxy_regist_fun_fn>(library, "proxy_regist_fun");
  call = FindSymbol<tromvel_call_fn>(library, "tromvel_call");
  free_result = FindSymbol<free_tromvel_fn>(library, "free_tromvel");
  get_peer = FindSymbol<get_tromvel_fn>(library, "get_tromvel");
  is_connected = FindSymbol<tromvel_is_connected_fn>(library, "tromvel_is_connected");
  push_param = FindSymbol<tromvel_push_param_fn>(library, "tromvel_push_param");
  pop_param = FindSymbol<tromvel_pop_param_fn>(library, "tromvel_pop_param");
  push_string = FindSymbol<tromvel_push_string_fn>(library, "tromvel_push_string");
  pop_string = FindSymbol<tromvel_pop_string_fn>(library, "tromvel_pop_string");
  connect = FindSymbol<tromvel_connect_fn>(library, "tromvel_connect");
  close = FindSymbol<tromvel_close_fn>(library, "tromvel_close");
  set_call_timeout = FindSymbol<tromvel_set_call_timeout_fn>(library, "tromvel_set_call_timeout");
  result_status = FindSymbol<tromvel_result_status_fn>(library, "tromvel_result_status");
  result_error = FindSymbol<tromvel_result_error_fn>(library, "tromvel_result_error");
  result_count = FindSymbol<tromvel_result_count_fn>(library, "tromvel_result_count");
  result_value = FindSymbol<tromvel_result_value_fn>(library, "tromvel_result_value");
  EXPECT_NE(result_value, nullptr);
}

Tromvel::~Tromvel() {
  // Kept loaded: its workers may still be finishing a test's last call, and
  // the next test finds the same library.
  if (set_call_timeout != nullptr) set_call_timeout(0);
}

int32_t Reply::Int(size_t index) const {
  int32_t value = 0;
  EXPECT_LT(index, values.size());
  if (index >= values.size()) return 0;
  EXPECT_EQ(values[index].size(), 4u);
  std::memcpy(&value, values[index].data(), std::min<size_t>(4, values[index].size()));
  return value;
}

Reply CallRemote(const Tromvel& tromvel, tromvel_peer peer, const char* name,
                 const std::vector<Param>& params) {
  Param p[6] = {};
  for (size_t i = 0; i < params.size() && i < 6; ++i) p[i] = params[i];
  void* result =
      tromvel.call(peer, name, p[0].data, p[0].size, p[1].data, p[1].size, p[2].data, p[2].size,
                   p[3].data, p[3].size, p[4].data, p[4].size, p[5].data, p[5].size);
  Reply reply;
  if (result == nullptr) return reply;
  reply.answered = true;
  reply.status = tromvel.result_status(result);
  reply.error = tromvel.result_error(result);
  for (uint32_t i = 0; i < tromvel.result_count(result); ++i) {
    uint32_t size = 0;
    const void* data = tromvel.result_value(result, i, &size);
    reply.values.emplace_back(static_cast<const char*>(data), size);
  }
  tromvel.free_result(result);
  return reply;
}

RawPeer::RawPeer(const std::string& unix_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, unix_path.c_str(), sizeof address.sun_path - 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawPeer::~RawPeer() {
  if (fd_ >= 0) ::close(fd_);
}

void RawPeer::Send(const std::string& bytes) {
  if (fd_ >= 0) (void)!send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void RawPeer::EndWriting() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

bool RawPeer::Greet() {
  Send(FrameHeaderBytes(1, 0, 0));
  char welcome[20];
  size_t got = 0;
  while (got < sizeof welcome) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, 10000) <= 0) return false;
    const ssize_t count = recv(fd_, welcome + got, sizeof welcome - got, 0);
    if (count <= 0) return false;
    got += static_cast<size_t>(count);
  }
  return welcome[5] == 2;
}

bool RawPeer::ClosedWithin(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd entry{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char byte;
    const ssize_t count = recv(fd_, &byte, 1, 0);
    if (count <= 0) return true;
  }
}

std::string RawPeer::Receive(size_t size, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string bytes;
  while (bytes.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd entry{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[256];
    const ssize_t count = recv(fd_, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
    if (count <= 0) break;
    bytes.append(buffer, static_cast<size_t>(count));
  }
  return bytes;
}

std::string Le32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string FrameHeaderBytes(uint8_t kind, uint32_t call_id, uint32_t body_length, uint32_t magic) {
  std::string bytes = Le32(magic);
  bytes += static_cast<char>(1);  // version
  bytes += static_cast<char>(kind);
  bytes += std::string(2, '\0');
  bytes += Le32(call_id) + Le32(0) + Le32(body_length);
  return bytes;
}

std::string CallBody(const std::string& name, const std::vector<std::string>& values) {
  std::string body(1, static_cast<char>(name.size()));
  body += name + Le32(static_cast<uint32_t>(values.size()));
  for (const std::string& value : values) body += Le32(static_cast<uint32_t>(value.size())) + value;
  return body;
}

std::string ServiceSocketPath() {
  return (std::filesystem::current_path() / "data" / "vornu.sock").string();
}

std::string Utf8ToGbk(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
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
