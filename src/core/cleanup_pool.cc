#include "cleanup_pool.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "manager.h"

namespace vornu {

namespace {

// Files per window: each hand-over costs a lock and a wake-up per helper,
// so a window is a few hundred deletions for each.
constexpr size_t kWindowItems = 2048;
// Windows under way before the job's thread waits for the oldest: enough
// that no helper runs dry while the job's thread announces the next one.
constexpr size_t kWindowsAhead = 3;
// Below this many items a pool costs more than it saves (measured: at
// 1,000 files it breaks even, at 2,500 it saves a fifth).
constexpr size_t kPoolFromFiles = 2048;
// More threads than this gained nothing where measured.
constexpr int kMostThreads = 6;

}  // namespace

int AutomaticCleanupThreads(size_t files) {
  if (files < kPoolFromFiles) return 1;
  return static_cast<int>(std::min<uint32_t>(sys_GetProcessorCount(), kMostThreads));
}

PooledDeletions::PooledDeletions(CFileManage& manager, const char* root, int helpers,
                                 uint32_t directories, Outcome outcome)
    : manager_(manager), root_length_(std::strlen(root)), outcome_(std::move(outcome)) {
  if (helpers < 1) return;
  const auto shares = static_cast<uint32_t>(helpers);
  // Sized before the helpers start: in a process with more threads each
  // growth of the descriptor table waits for an RCU grace period.
  for (int i = 0; i < helpers; ++i) {
    auto lane = std::make_unique<Lane>();
    lane->session = sys_BeneathOpen(root);
    sys_BeneathReserveShare(lane->session, directories, shares);
    lane_state_.push_back(std::move(lane));
  }
  pool_ = std::make_unique<IoPool>(helpers, static_cast<size_t>(helpers));
  lanes_ = static_cast<size_t>(pool_->helpers());
  for (size_t i = 0; i < lanes_; ++i) pool_->Submit([this, i] { Serve(i); });
  current_ = std::make_unique<Window>();
}

PooledDeletions::~PooledDeletions() {
  Close();
  pool_.reset();
  for (const std::unique_ptr<Lane>& lane : lane_state_) sys_BeneathClose(lane->session);
}

void PooledDeletions::Add(const ScanEntry& item, uint32_t dir) {
  current_->items.push_back(Item{&item, dir, Deletion::kPending});
  if (current_->items.size() >= kWindowItems) {
    Submit();
    Collect(kWindowsAhead);
  }
}

void PooledDeletions::Finish() {
  if (current_ != nullptr && !current_->items.empty()) Submit();
  Collect(0);
}

void PooledDeletions::Submit() {
  std::unique_ptr<Window> window = std::move(current_);
  window->by_lane.resize(lanes_);
  for (std::vector<uint32_t>& part : window->by_lane) part.clear();
  for (size_t i = 0; i < window->items.size(); ++i) {
    window->by_lane[window->items[i].dir % lanes_].push_back(static_cast<uint32_t>(i));
  }
  int busy = 0;
  for (const std::vector<uint32_t>& part : window->by_lane) busy += part.empty() ? 0 : 1;
  {
    std::lock_guard<std::mutex> hold(done_mutex_);
    window->lanes_left = busy;
  }
  Window* handed = window.get();
  in_flight_.push_back(std::move(window));
  for (size_t lane = 0; lane < lanes_; ++lane) {
    if (handed->by_lane[lane].empty()) continue;
    Lane& to = *lane_state_[lane];
    {
      std::lock_guard<std::mutex> hold(to.mutex);
      to.queue.push_back(handed);
    }
    to.ready.notify_one();
  }
  if (spare_.empty()) {
    current_ = std::make_unique<Window>();
  } else {
    current_ = std::move(spare_.back());
    spare_.pop_back();
    current_->items.clear();
  }
}

void PooledDeletions::Collect(size_t ahead) {
  while (!in_flight_.empty()) {
    Window& oldest = *in_flight_.front();
    {
      std::unique_lock<std::mutex> hold(done_mutex_);
      if (in_flight_.size() > ahead) {
        done_.wait(hold, [&oldest] { return oldest.lanes_left == 0; });
      } else if (oldest.lanes_left != 0) {
        return;
      }
    }
    for (const Item& item : oldest.items) outcome_(*item.entry, item.result);
    spare_.push_back(std::move(in_flight_.front()));
    in_flight_.pop_front();
  }
}

void PooledDeletions::Serve(size_t lane) {
  Lane& own = *lane_state_[lane];
  for (;;) {
    Window* window = nullptr;
    {
      std::unique_lock<std::mutex> hold(own.mutex);
      own.ready.wait(hold, [&own] { return own.closing || !own.queue.empty(); });
      if (own.queue.empty()) return;  // closing, and nothing left
      window = own.queue.front();
      own.queue.pop_front();
    }
    for (const uint32_t index : window->by_lane[lane]) {
      Item& item = window->items[index];
      if (!manager_.Running()) {
        item.result = Deletion::kStopped;
        continue;
      }
      // Reached from the rule directory without following links, as on the
      // job's thread; directories are never handed over.
      const char* relative = item.entry->path + root_length_;
      item.result = sys_BeneathDeleteIn(own.session, item.dir, relative, 0) == 0
                        ? Deletion::kRemoved
                        : Deletion::kFailed;
    }
    bool last = false;
    {
      std::lock_guard<std::mutex> hold(done_mutex_);
      last = --window->lanes_left == 0;
    }
    if (last) done_.notify_one();
  }
}

void PooledDeletions::Close() {
  for (size_t lane = 0; lane < lanes_; ++lane) {
    Lane& to = *lane_state_[lane];
    {
      std::lock_guard<std::mutex> hold(to.mutex);
      to.closing = true;
    }
    to.ready.notify_one();
  }
}

}  // namespace vornu
