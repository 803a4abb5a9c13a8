// What the cross-process tests share: a service child process, the remote
// library loaded as a client loads it, and a raw socket peer that speaks
// (or breaks) the frame format by hand.
#ifndef VORNU_TESTS_REMOTE_REMOTE_SUPPORT_H_
#define VORNU_TESTS_REMOTE_REMOTE_SUPPORT_H_

#include <cstdint>
#include <memory>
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
  int pid() const;

 private:
  struct Native;  // the platform's process and pipe handles
  std::unique_ptr<Native> native_;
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

// A connected stream driven byte by byte: the service's local endpoint
// (a Unix socket, a Windows named pipe) or a loopback TCP port.
class RawPeer {
 public:
  // local_path: as ServiceSocketPath gives it.
  explicit RawPeer(const std::string& local_path);
  explicit RawPeer(int tcp_port);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const;
  // Every byte, as far as the other side takes them.
  void Send(const std::string& bytes);
  // Ends our direction; a named pipe cannot, so there it does nothing.
  void EndWriting();
  // Sends an empty greeting and reads the welcome; false when refused.
  bool Greet();
  // True when the other side closed within timeout_ms (0: already closed);
  // what came before is counted in received().
  bool ClosedWithin(int timeout_ms);
  // Exactly size bytes, or fewer when the other side closed or timeout_ms
  // passed.
  std::string Receive(size_t size, int timeout_ms);
  size_t received() const { return received_; }

 private:
  // At most size bytes that arrived within timeout_ms: 0 when none came, -1
  // when the other side closed.
  long ReadSome(char* buffer, size_t size, int timeout_ms);

  struct Channel;  // the platform's socket or pipe
  std::unique_ptr<Channel> channel_;
  size_t received_ = 0;
};

// Frame bytes built by hand, little-endian as on the wire.
std::string FrameHeaderBytes(uint8_t kind, uint32_t call_id, uint32_t body_length,
                             uint32_t magic = 0x4C565254);
std::string Le32(uint32_t value);
// A call body: name, then the values.
std::string CallBody(const std::string& name, const std::vector<std::string>& values);

// Writes a file that only this user may read: mode 0600, or on Windows a
// protected list naming only this user (the token file's rule).
void WritePrivateFile(const std::string& path, const std::string& bytes);

// Writes a file that every user may read: mode 0644, or on Windows a list
// that lets Everyone read.
void WriteSharedFile(const std::string& path, const std::string& bytes);

// Polls condition until it holds or timeout_ms pass.
template <typename Condition>
bool Eventually(Condition condition, int timeout_ms = 10000);

// The endpoint a test's service serves by default: "" (the library's own
// default) where that is private to the test's directory, else a pipe
// name of this test process's own.
std::string TestEndpoint();
// Where the service of TestEndpoint listens: data/vornu.sock below the
// current directory, or the pipe's path.
std::string ServiceSocketPath();
std::string Utf8ToGbk(const std::string& utf8);

}  // namespace vornu_test

#include "remote_support_inl.h"

#endif  // VORNU_TESTS_REMOTE_REMOTE_SUPPORT_H_
