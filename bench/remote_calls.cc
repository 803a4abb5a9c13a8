// Remote calls under load: 8 client connections making 10,000 calls each
// (rule list, rule read, rule add, rule delete) on a service whose scheduler
// runs, next to a plain Unix-socket echo of the same message sizes.
//   vornu_bench_remote [--echo-first] [calls-per-connection]
// Runs in a fresh temporary directory; prints calls per second and latency
// percentiles of both, the module's first. The echo runs first when asked,
// so that a caller can alternate the order from run to run.
#include <dlfcn.h>
#include <poll.h>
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
#include <string>
#include <thread>
#include <vector>

#include "hostlib_api.h"
#include "vornu.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sets the number of client threads, the listen backlog and the number of echo server threads
// together, so each echo client finds a server thread of its own.
constexpr int kConnections = 8;

template <typename Fn>
Fn Find(void* library, const char* name) {
  // dlsym yields an untyped address, so the caller must name the function type that matches the
  // symbol; a missing symbol comes back as null.
  return reinterpret_cast<Fn>(dlsym(library, name));
}

ClearRule MakeRule(const std::string& dir) {
  // Value initialisation zeroes the whole record, which RemoteCalls later sends as raw bytes.
  ClearRule rule{};
  rule.enable = 1;
  rule.keep_days = 7;
  rule.schedule.interval = 1;
  std::snprintf(rule.desc, sizeof rule.desc, "bench");
  std::snprintf(rule.path, sizeof rule.path, "%s", dir.c_str());
  return rule;
}

// The service: the module with its scheduler running, served on the default
// endpoint until stdin closes.
int Serve() {
  void* library = dlopen(TROMVEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr || vornu_init() != VORNU_OK) return 1;
  // The relative path resolves in the temporary directory that main entered before the fork.
  fs::create_directories("clean");
  ClearRule rule = MakeRule((fs::current_path() / "clean").string());
  if (vornu_add_clear(&rule) != VORNU_OK || vornu_auto_run() != VORNU_OK) return 2;
  if (Find<tromvel_listen_fn>(library, "tromvel_listen")(nullptr, nullptr) != 0) return 3;
  std::printf("ready\n");
  // stdout is a pipe here and therefore fully buffered; without the flush the parent would not see
  // the line and would give up after its ten-second wait.
  std::fflush(stdout);
  char buffer[16];
  // Input is discarded; read blocks until the parent closes its end of the pipe, then returns 0.
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  // The listener goes down first: shutdown returns only once no handler runs, so no remote call is
  // still inside the module when it is deinitialised.
  Find<tromvel_shutdown_fn>(library, "tromvel_shutdown")();
  vornu_deinit();
  return 0;
}

struct Figures {
  std::vector<double> latencies_us;
  double seconds = 0;
  long failures = 0;
};

// Sorts the latencies in place, which is why the figures are taken by non-const reference.
void Print(const char* what, Figures& figures) {
  std::sort(figures.latencies_us.begin(), figures.latencies_us.end());
  const auto at = [&](double share) {
    // With no samples, size() - 1 would wrap around to a huge index.
    if (figures.latencies_us.empty()) return 0.0;
    // The index is rounded down: of 80,000 samples p50 is element 39,999 and p99 element 79,199,
    // while a share of 1.0 gives the last one, the maximum.
    return figures.latencies_us[static_cast<size_t>(share * (figures.latencies_us.size() - 1))];
  };
  std::printf(
      "%-28s %8zu calls %9.0f calls/s  p50 %7.1f us  p90 %7.1f us  p99 %7.1f us  max %8.1f us  "
      "failures %ld\n",
      what, figures.latencies_us.size(), figures.latencies_us.size() / figures.seconds, at(0.5),
      at(0.9), at(0.99), at(1.0), figures.failures);
}

// Runs body(connection, latencies, failures) on kConnections threads at once.
template <typename Body>
Figures RunConnections(Body body) {
  // One vector per thread, all created up front, lets the bodies append without a lock; only the
  // failure count is shared, and it is atomic.
  std::vector<std::vector<double>> latencies(kConnections);
  std::atomic<long> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    // The index is captured by value because the loop changes it while threads start; the rest may
    // go by reference since every thread is joined before this function returns.
    threads.emplace_back([&, c] { body(c, latencies[c], failures); });
  }
  for (std::thread& thread : threads) thread.join();
  Figures figures;
  // The wall time runs from before the first thread starts to after the last join, so connecting
  // and closing count towards calls per second but not towards the latencies.
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& each : latencies) {
    figures.latencies_us.insert(figures.latencies_us.end(), each.begin(), each.end());
  }
  figures.failures = failures.load();
  return figures;
}

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The calls of the mix: every kind, or list and read only.
int g_kinds = 4;

Figures RemoteCalls(int calls) {
  void* library = dlopen(TROMVEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  auto connect = Find<tromvel_connect_fn>(library, "tromvel_connect");
  auto call = Find<tromvel_call_fn>(library, "tromvel_call");
  auto release = Find<free_tromvel_fn>(library, "free_tromvel");
  auto connected = Find<tromvel_is_connected_fn>(library, "tromvel_is_connected");
  auto status = Find<tromvel_result_status_fn>(library, "tromvel_result_status");
  auto value = Find<tromvel_result_value_fn>(library, "tromvel_result_value");
  auto close_peer = Find<tromvel_close_fn>(library, "tromvel_close");
  const ClearRule rule = MakeRule((fs::current_path() / "clean").string());
  return RunConnections([&](int, std::vector<double>& latencies, std::atomic<long>& failures) {
    // Null selects the default endpoint, a socket below the current directory, which this process
    // shares with the service.
    tromvel_peer peer = connect(nullptr, nullptr);
    if (peer == nullptr) {
      // Without a connection all of this thread's calls count as failed, and none adds a latency.
      failures += calls;
      return;
    }
    // Carries the id from an add to the delete that follows it. It is local to the thread, so
    // connections delete their own rules and not each other's.
    int32_t added_id = 0;
    const int32_t base_id = 1;
    for (int i = 0; i < calls; ++i) {
      const auto start = Clock::now();
      void* result = nullptr;
      switch (i % g_kinds) {
        case 0:
          result = call(peer, "vornu_get_clear_list", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
          break;
        case 1:
          result = call(peer, "vornu_get_clear", &base_id, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
          break;
        case 2:
          result = call(peer, "vornu_add_clear", &rule, sizeof rule, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
          break;
        default:
          result = call(peer, "vornu_del_rule", &added_id, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
          break;
      }
      // Taken before the reply is examined, so checking and releasing it stay out of the measured
      // time; failed calls are recorded too.
      latencies.push_back(MicrosSince(start));
      uint32_t size = 0;
      const void* first = result != nullptr ? value(result, 0, &size) : nullptr;
      int32_t code = -1;
      if (first != nullptr && size == 4) std::memcpy(&code, first, 4);
      // The first reply value is read as a 32-bit code and must be 0 for read, add and delete. For
      // the list only the result and its status are checked.
      if (result == nullptr || status(result) != 0 || (i % g_kinds != 0 && code != 0)) ++failures;
      if (i % g_kinds == 2 && result != nullptr) {
        const void* record = value(result, 1, &size);
        // The second reply value of an add is the stored record; its first four bytes are kept as
        // the id to delete. The size check guards the copy.
        if (record != nullptr && size == sizeof(ClearRule)) std::memcpy(&added_id, record, 4);
      }
      release(result);
    }
    if (connected(peer) == 0) ++failures;  // the connection was lost
    close_peer(peer);
  });
}

// The same message sizes as the mix above on the wire, echoed by a plain
// server: request and reply bytes of list, read, add and delete.
constexpr uint32_t kRequest[4] = {45, 48, 484, 47};
// Indexed by i % g_kinds in the same order as the switch in RemoteCalls; the largest entry, 484,
// fits the 1,024-byte buffers of Echo.
constexpr uint32_t kReply[4] = {476, 476, 476, 32};

bool ReadAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    // A stream socket may deliver fewer bytes than asked for, hence the loop; 0 means the peer has
    // closed and ends it as a failure does.
    const ssize_t got = recv(fd, bytes, size, 0);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

sockaddr_un EchoAddress() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "data/echo.sock");
  return address;
}

Figures Echo(int calls) {
  const sockaddr_un address = EchoAddress();
  const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  // A socket file left at this path would make bind fail.
  unlink(address.sun_path);
  bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Listening starts before any client does, so early connections queue until a server thread
  // accepts them.
  listen(listening, kConnections);
  std::vector<std::thread> servers;
  for (int c = 0; c < kConnections; ++c) {
    servers.emplace_back([listening] {
      const int fd = accept(listening, nullptr, nullptr);
      char buffer[1024] = {};
      uint32_t sizes[2];
      // Each request opens with two 32-bit numbers, its own total size and the wanted reply size.
      // For a list that is 8 bytes, then 45 - 8 = 37 more, answered with 476. The loop ends when
      // the client closes.
      while (ReadAll(fd, sizes, sizeof sizes) && ReadAll(fd, buffer, sizes[0] - sizeof sizes) &&
             WriteAll(fd, buffer, sizes[1])) {
      }
      close(fd);
    });
  }
  Figures figures =
      RunConnections([&](int, std::vector<double>& latencies, std::atomic<long>& failures) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
          failures += calls;
          return;
        }
        char buffer[1024] = {};
        for (int i = 0; i < calls; ++i) {
          const uint32_t sizes[2] = {kRequest[i % g_kinds], kReply[i % g_kinds]};
          // The two sizes overwrite the front of the request and are part of its length, so
          // nothing extra goes over the wire.
          std::memcpy(buffer, sizes, sizeof sizes);
          const auto start = Clock::now();
          if (!WriteAll(fd, buffer, sizes[0]) || !ReadAll(fd, buffer, sizes[1])) ++failures;
          latencies.push_back(MicrosSince(start));
        }
        close(fd);
      });
  for (std::thread& server : servers) server.join();
  close(listening);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return Serve();
  // Kept before options shift argv, since the child is started with this name.
  const char* const program = argv[0];
  const bool echo_first = argc > 1 && std::strcmp(argv[1], "--echo-first") == 0;
  if (echo_first) {
    // Each option is dropped once read, so the call count is again argv[1]; --echo-first has to
    // come before --reads.
    --argc;
    ++argv;
  }
  if (argc > 1 && std::strcmp(argv[1], "--reads") == 0) {
    g_kinds = 2;
    --argc;
    ++argv;
  }
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;

  const fs::path dir = fs::temp_directory_path() / ("vornu-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "log");
  fs::current_path(dir);

  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // If the child kept this write end, its read on stdin would never see the end of input and
    // Serve would not stop.
    close(to_child[1]);
    close(from_child[0]);
    execl("/proc/self/exe", program, "serve", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  // With the parent's copy closed, a child that dies early ends the pipe, so the wait below
  // finishes at once with a read of 0.
  close(from_child[1]);
  char ready[16] = {};
  pollfd entry{from_child[0], POLLIN, 0};
  if (poll(&entry, 1, 10000) <= 0 || read(from_child[0], ready, sizeof ready - 1) <= 0) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }

  Figures echo;
  if (echo_first) echo = Echo(calls);
  Figures remote = RemoteCalls(calls);
  if (!echo_first) echo = Echo(calls);
  // Closing the pipe tells the service to stop; waiting for it comes before its working directory
  // is removed.
  close(to_child[1]);
  int status = 0;
  waitpid(child, &status, 0);
  fs::current_path(fs::temp_directory_path());
  fs::remove_all(dir);

  Print("remote calls (scheduler on)", remote);
  Print("plain Unix-socket echo", echo);
  return remote.failures == 0 && echo.failures == 0 ? 0 : 1;
}
