// A good client next to every kind of hostile peer at once, against the
// real `vornu serve`: a subscriber that answers each message after 9 s, a
// peer that asks for large replies and never reads them, and 64 bare
// connections that never greet, each reopened as soon as it is dropped.
// Then 64 peers that each send a whole 16 MiB frame. Prints the good
// client's latency percentiles and unanswered calls, and the service's
// resident memory.
//   vornu_bench_hostile [good-calls]
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hostlib_api.h"
#include "vornu.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRules = 1500;          // a rule list of about 660 KB
constexpr int kBareConnections = 64;  // never greet
constexpr int kUnreadCalls = 64;      // the non-reading peer's list calls
constexpr int kFramePeers = 64;       // each sends one whole largest frame

template <typename Fn>
Fn Find(void* library, const char* name) {
  return reinterpret_cast<Fn>(dlsym(library, name));
}

// Members are initialised in the order they are declared, so library must stay first: the four
// lookups below it read the handle. RTLD_NOW binds the library's symbols at load, which keeps that
// cost out of the timed calls.
struct Tromvel {
  void* library = dlopen(TROMVEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  tromvel_connect_fn connect = Find<tromvel_connect_fn>(library, "tromvel_connect");
  tromvel_call_fn call = Find<tromvel_call_fn>(library, "tromvel_call");
  free_tromvel_fn release = Find<free_tromvel_fn>(library, "free_tromvel");
  proxy_regist_fun_fn regist = Find<proxy_regist_fun_fn>(library, "proxy_regist_fun");
};

// Copies the value's bytes as they lie in memory, so the little-endian order comes from the host.
std::string Le32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// A frame is a 20-byte header and then the body: a fixed word, four single bytes (1, the kind, two
// zeros), the call id, a zero word and the body's length. Kind 1 greets and kind 3 carries a call.
std::string Frame(uint8_t kind, uint32_t id, const std::string& body) {
  return Le32(0x4C565254) + std::string{1, static_cast<char>(kind), 0, 0} + Le32(id) + Le32(0) +
         Le32(static_cast<uint32_t>(body.size())) + body;
}

// The name goes behind a one-byte length, so it can have at most 255 characters. The count of
// values and the length of each value take four bytes. A call of vornu_get_clear_list without
// values is 1 + 20 + 4 = 25 bytes, 45 with its header.
std::string CallBody(const std::string& name, const std::vector<std::string>& values) {
  std::string body(1, static_cast<char>(name.size()));
  body += name + Le32(static_cast<uint32_t>(values.size()));
  for (const std::string& value : values) body += Le32(static_cast<uint32_t>(value.size())) + value;
  return body;
}

// Returns a connected descriptor that the caller must close, or -1.
int UnixSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL turns a connection dropped by the service into a false return; without it
    // SIGPIPE would end the whole benchmark. The loop goes on after a partial send.
    const ssize_t count = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return false;
    sent += static_cast<size_t>(count);
  }
  return true;
}

// Greets on a raw socket and takes the welcome.
int GreetedSocket(const std::string& path) {
  const int fd = UnixSocket(path);
  char welcome[20];
  // The checks run in order, so nothing is sent on a failed socket. MSG_WAITALL gathers the 20
  // bytes even if they arrive in pieces; a shorter answer counts as a refusal and closes the
  // socket.
  if (fd < 0 || !SendAll(fd, Frame(1, 0, "")) || recv(fd, welcome, 20, MSG_WAITALL) != 20) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Finds the line that starts with field and reads the number after it: "VmRSS:   10240 kB" gives
// 10240, as stol skips the blanks and stops at the unit. Gives -1 if the process or the field is
// not there.
long StatusKb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// The slow subscriber, in a process of its own: every message is answered
// after 9 s, inside the 10 s call bound.
int32_t VORNU_CALL SlowRecall(tromvel_call_handle) {
  std::this_thread::sleep_for(std::chrono::seconds(9));
  return 0;
}

int SlowSubscriber(const std::string& endpoint) {
  Tromvel tromvel;
  // The handler is registered before the subscription, so it is in place when the first message
  // comes.
  tromvel.regist("TaskRecall", &SlowRecall);
  tromvel_peer peer = tromvel.connect(endpoint.c_str(), nullptr);
  const int32_t on = 1;
  void* result =
      peer ? tromvel.call(peer, "vornu_regist_msg", &on, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) : nullptr;
  if (result == nullptr) return 1;
  tromvel.release(result);
  std::printf("subscribed\n");
  // Stdout is a pipe here and so fully buffered; without the flush the parent would wait for this
  // line until its timeout.
  std::fflush(stdout);
  char buffer[16];
  // Blocks until the parent closes its end of the pipe, which is the signal to finish.
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  _exit(0);  // the 9 s handlers are not waited for
}

// The caller owns the two descriptors it gets: one writes to the child's stdin, the other reads
// its stdout. Each side closes the ends it does not use, otherwise a read would not see end of
// file when the other side is gone.
pid_t Spawn(const std::vector<std::string>& args, int* stdin_fd, int* stdout_fd) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails; _exit leaves the stdio buffers copied from the parent
    // unflushed.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  *stdin_fd = in[1];
  *stdout_fd = out[0];
  return child;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe; the drain thread
// reads on from there. On end of file, or 15 s without a byte, it returns what it has so far.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  pollfd entry{fd, POLLIN, 0};
  while (poll(&entry, 1, 15000) > 0 && read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "slow-subscriber") == 0) return SlowSubscriber(argv[2]);
  const int good_calls = argc > 1 ? std::atoi(argv[1]) : 5000;
  const fs::path dir = fs::temp_directory_path() / ("vornu-hostile-" + std::to_string(getpid()));
  fs::create_directories(dir / "clean");
  const std::string socket_path = (dir / "data" / "vornu.sock").string();
  const std::string endpoint = "unix:" + socket_path;

  int service_in = -1, service_out = -1;
  const pid_t service =
      Spawn({VORNU_COMMAND, "serve", "--dir", dir.string()}, &service_in, &service_out);
  // Waiting for this line means the socket is there before the first connect.
  if (ReadLine(service_out).find("listening on") == std::string::npos) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  // Its printed messages are read and dropped, so that it never waits on us.
  std::thread drain([service_out] {
    char buffer[4096];
    while (read(service_out, buffer, sizeof buffer) > 0) {
    }
  });

  Tromvel tromvel;
  tromvel_peer good = tromvel.connect(endpoint.c_str(), nullptr);
  ClearRule rule{};
  rule.keep_days = 3650;
  std::snprintf(rule.path, sizeof rule.path, "%s", (dir / "clean").c_str());
  for (int i = 0; i < kRules; ++i) {
    // Just the first rule is enabled; the others make the list long.
    rule.enable = i == 0 ? 1 : 0;
    std::snprintf(rule.desc, sizeof rule.desc, "r%d", i);
    if (void* result = tromvel.call(good, "vornu_add_clear", &rule, sizeof rule, 0, 0, 0, 0, 0, 0,
                                    0, 0, 0, 0)) {
      tromvel.release(result);
    }
  }
  const long rss_start_kb = StatusKb(service, "VmRSS:");

  // The hostile peers.
  int slow_in = -1, slow_out = -1;
  const pid_t slow = Spawn({"/proc/self/exe", "slow-subscriber", endpoint}, &slow_in, &slow_out);
  if (ReadLine(slow_out) != "subscribed") std::fprintf(stderr, "no slow subscriber\n");
  std::atomic<bool> stop{false};
  // Asks for a run of rule 1 about every 100 ms while the slow subscriber listens. It has its own
  // connection, so its waits stay out of the good client's latencies.
  std::thread runs([&] {
    tromvel_peer runner = tromvel.connect(endpoint.c_str(), nullptr);
    const int32_t id = 1;
    while (!stop.load()) {
      if (void* result =
              tromvel.call(runner, "vornu_svc_run", &id, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)) {
        tromvel.release(result);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const int unread = GreetedSocket(socket_path);
  // 64 calls of 45 bytes, 2,880 bytes in all, ask for about 64 x 660 KB = 42 MB of replies.
  std::string calls;
  for (int i = 0; i < kUnreadCalls; ++i)
    calls += Frame(3, i + 1, CallBody("vornu_get_clear_list", {}));
  std::thread flood_unread([&] { SendAll(unread, calls); });
  std::vector<int> bare(kBareConnections, -1);
  std::thread flood([&] {
    while (!stop.load()) {
      for (int& fd : bare) {
        pollfd entry{fd, POLLIN, 0};
        // A dropped connection polls as readable and then gives 0 or an error from recv, while a
        // silent open one fails the poll and is kept. The -1 entries make the first pass open all
        // 64 and later passes retry failed connects. The poll result is already used, so entry can
        // serve as the one-byte buffer.
        if (fd < 0 || (poll(&entry, 1, 0) > 0 && recv(fd, &entry, 1, MSG_DONTWAIT) <= 0)) {
          if (fd >= 0) close(fd);
          fd = UnixSocket(socket_path);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // all of them in place

  std::vector<double> latencies;
  long unanswered = 0;
  const int32_t first = 1;
  for (int i = 0; i < good_calls; ++i) {
    const auto start = Clock::now();
    void* result =
        i % 2 == 0 ? tromvel.call(good, "vornu_svc_status", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)
                   : tromvel.call(good, "vornu_get_clear", &first, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // Unanswered calls are timed too, so their waits show in the percentiles.
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (result == nullptr) ++unanswered;
    tromvel.release(result);
  }
  // VmHWM is a high-water mark, so it must be read before the large frames are sent.
  const long rss_hostile_kb = StatusKb(service, "VmHWM:");
  stop.store(true);
  runs.join();
  flood.join();
  close(unread);
  flood_unread.join();
  // Only after flood.join(), since that thread replaces the descriptors in bare.
  for (int fd : bare) close(fd);
  // End of file on its stdin lets the subscriber exit; waitpid would block without it.
  close(slow_in);
  waitpid(slow, nullptr, 0);

  // 64 peers, each one whole largest frame (a call whose one value fills it).
  const std::string big =
      Frame(3, 1, CallBody("vornu_add_clear", {std::string((16u << 20) - 64, 'x')}));
  std::vector<std::thread> senders;
  std::vector<int> frame_peers(kFramePeers, -1);
  for (int i = 0; i < kFramePeers; ++i) {
    senders.emplace_back([&, i] {
      // Each thread writes just its own element of a vector that is already full size, so no lock
      // is needed; i is captured by value because the loop changes it.
      frame_peers[i] = GreetedSocket(socket_path);
      if (frame_peers[i] >= 0) SendAll(frame_peers[i], big);
    });
  }
  for (std::thread& sender : senders) sender.join();
  // Both figures are read while the 64 connections are still open.
  const long rss_frames_peak_kb = StatusKb(service, "VmHWM:");
  const long rss_frames_kb = StatusKb(service, "VmRSS:");
  void* after = tromvel.call(good, "vornu_svc_status", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  for (int fd : frame_peers) close(fd);

  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double share) {
    // The index is rounded down: with 5,000 calls p50 is element 2,499, p99 element 4,949 and the
    // maximum element 4,999.
    return latencies[static_cast<size_t>(share * (latencies.size() - 1))];
  };
  std::printf(
      "good client beside a 9 s subscriber, a peer not reading %d list replies and %d bare "
      "connections: %d calls, %ld unanswered, p50 %.1f us, p99 %.1f us, max %.1f us\n",
      kUnreadCalls, kBareConnections, good_calls, unanswered, at(0.5), at(0.99), at(1.0));
  std::printf(
      "service resident memory: %.1f MiB with %d rules, peak %.1f MiB among the hostile peers, "
      "peak %.1f MiB (now %.1f MiB) after %d peers each sent a whole 16 MiB frame; served after: "
      "%s\n",
      rss_start_kb / 1024.0, kRules, rss_hostile_kb / 1024.0, rss_frames_peak_kb / 1024.0,
      rss_frames_kb / 1024.0, kFramePeers, after != nullptr ? "yes" : "no");
  tromvel.release(after);

  // The order matters: the drain thread ends when the service's exit closes the pipe, and the
  // directory goes once the service no longer uses it.
  kill(service, SIGTERM);
  waitpid(service, nullptr, 0);
  close(service_in);
  drain.join();
  fs::remove_all(dir);
  return unanswered == 0 && after != nullptr ? 0 : 1;
}
