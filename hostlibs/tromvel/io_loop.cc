#include "io_loop.h"

#include <chrono>

namespace tromvel {

namespace {
constexpr auto kDrainBound = std::chrono::seconds(2);
// How long the thread, after its last event, keeps looking before it sleeps:
// under load the next frame comes sooner, and waking a sleeper costs more.
constexpr auto kSpin = std::chrono::microseconds(50);
}  // namespace

asio::io_context& IoLoop::Context() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!thread_.joinable() && !stopped_) {
    work_.emplace(context_.get_executor());
    thread_ = std::thread([this] {
      Run();
      std::lock_guard<std::mutex> ended(mutex_);
      finished_ = true;
      ran_out_.notify_all();
    });
  }
  return context_;
}

void IoLoop::Run() {
  auto last_event = std::chrono::steady_clock::now();
  while (!context_.stopped()) {
    if (context_.poll() > 0) {
      last_event = std::chrono::steady_clock::now();
      continue;
    }
    if (std::chrono::steady_clock::now() - last_event < kSpin) {
      std::this_thread::yield();
      continue;
    }
    context_.run_one();  // sleeps until an event; 0 once out of work
    last_event = std::chrono::steady_clock::now();
  }
}

void IoLoop::Stop() {
  std::thread thread;
  std::unique_lock<std::mutex> hold(mutex_);
  stopped_ = true;
  work_.reset();
  thread.swap(thread_);
  if (!thread.joinable()) return;
  // Closed connections finish their handlers; a straggler is not waited for.
  if (!ran_out_.wait_for(hold, kDrainBound, [this] { return finished_; })) context_.stop();
  hold.unlock();
  thread.join();
}

}  // namespace tromvel
