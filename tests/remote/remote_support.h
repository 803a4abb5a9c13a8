// What the cross-process tests share: a service child process, the remote
// library loaded as a client loads it, and a raw socket peer that speaks
// (or breaks) the frame format by hand.
#ifndef VORNU_TESTS_REMOTE_REMOTE_SUPPORT_H_
#define VORNU_TESTS_REMOTE_REMOTE_SUPPORT_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostlib_api.h"

namespace vornu_test {

// A child process with its stdin and stdout on pipes. It runs until its
// stdin closes; the destructor closes it, waits (bounded) and kills.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of its stdout, without the newline; nullopt when none
  // comes within timeout_ms or the child ended.
  std::optional<std::string> ReadLine(int timeout_ms = 10000);
  void WriteLine(const std::string& line);
  // Closes stdin and waits for the exit code (-1: killed after the bound).
  int Finish(int timeout_ms = 10000);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  std::optional<int> exit_code_;
};

// The client's view of libtromvel, looked up by name from the built file.
struct Tromvel {
  Tromvel();
  ~Tromvel();
  Tromvel(const Tromvel&) = delete;
  Tromvel& operator=(const Tromvel&) = delete;

  void* library = nullptr;
  proxy_regist_fun_fn proxy_regist_fun = nullptr;
  tromvel_call_fn call = nullptr;
  free_tromvel_fn free_result = nullptr;
  get_tromvel_fn get_peer = nullptr;
  tromvel_is_connected_fn is_connected = nullptr;
  tromvel_push_param_fn push_param = nullptr;
  tromvel_pop_param_fn pop_param = nullptr;
  tromvel_push_string_fn push_string = nullptr;
  tromvel_pop_string_fn pop_string = nullptr;
  tromvel_connect_fn connect = nullptr;
  tromvel_close_fn close = nullptr;
  tromvel_set_call_timeout_fn set_call_timeout = nullptr;
  tromvel_result_status_fn result_status = nullptr;
  tromvel_result_error_fn result_error = nullptr;
  tromvel_result_count_fn result_count = nullptr;
  tromvel_result_value_fn result_value = nullptr;
};

// The copied-out content of one call result.
struct Reply {
  bool answered = false;  // tromvel_call gave a result
  int32_t status = 0;
  int32_t error = 0;
  std::vector<std::string> values;

  int32_t Int(size_t index) const;  // a 4-byte value as a signed integer
};

// One parameter as bytes.
struct Param {
  const void* data;
  uint32_t size;
};

Reply CallRemote(const Tromvel& tromvel, tromvel_peer peer, const char* name,
                 const std::vector<Param>& params = {});

// A connected stream socket driven byte by byte.
class RawPeer {
 public:
  explicit RawPeer(const std::string& unix_path);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  void EndWriting();
  // Sends an empty greeting and reads the welcome; false when refused.
  bool Greet();
  // True when the other side closed within timeout_ms.
  bool ClosedWithin(int timeout_ms);
  // Exactly size bytes, or fewer when the other side closed or timeout_ms
  // passed.
  std::string Receive(size_t size, int timeout_ms);

 private:
  int fd_ = -1;
};

// Frame bytes built by hand, little-endian as on the wire.
std::string FrameHeaderBytes(uint8_t kind, uint32_t call_id, uint32_t body_length,
                             uint32_t magic = 0x4C565254);
std::string Le32(uint32_t value);
// A call body: name, then the values.
std::string CallBody(const std::string& name, const std::vector<std::string>& values);

// Polls condition until it holds or timeout_ms pass.
template <typename Condition>
bool Eventually(Condition condition, int timeout_ms = 10000);

std::string ServiceSocketPath();  // data/vornu.sock below the current directory
std::string Utf8ToGbk(const std::string& utf8);

}  // namespace vornu_test

#include "remote_support_inl.h"

#endif  // VORNU_TESTS_REMOTE_REMOTE_SUPPORT_H_
