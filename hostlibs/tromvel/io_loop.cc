#include "io_loop.h"

#include <chrono>

namespace tromvel {

namespace {
constexpr auto kDrainBound = std::chrono::seconds(2);
}  // namespace

asio::io_context& IoLoop::Context() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!thread_.joinable() && !stopped_) {
    work_.emplace(context_.get_executor());
    thread_ = std::thread([this] {
      context_.run();
      std::lock_guard<std::mutex> ended(mutex_);
      finished_ = true;
      ran_out_.notify_all();
    });
  }
  return context_;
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
