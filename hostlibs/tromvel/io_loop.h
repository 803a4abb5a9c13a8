// The library's one I/O thread: every socket and timer of every connection
// is driven from it, so that no peer's socket ever blocks a worker or a
// caller. Started with the first connection or listener.
#ifndef VORNU_HOSTLIBS_TROMVEL_IO_LOOP_H_
#define VORNU_HOSTLIBS_TROMVEL_IO_LOOP_H_

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace tromvel {

class IoLoop {
 public:
  IoLoop() = default;
  ~IoLoop() { Stop(); }
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // The context, its thread running (started on the first call).
  asio::io_context& Context();
  // Ends the thread once the handlers still due ran out (bounded, then
  // the rest is dropped); idempotent.
  void Stop();

 private:
  void Run();

  asio::io_context context_{1};
  std::mutex mutex_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::condition_variable ran_out_;
  std::thread thread_;
  bool finished_ = false;
  bool stopped_ = false;
};

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_IO_LOOP_H_
