// A cleanup's file deletions on the job's pool: the job's thread announces
// each file and hands it over; helpers delete in parts of the tree of their
// own; the outcomes come back to the job's thread in the run's order.
#ifndef VORNU_CORE_CLEANUP_POOL_H_
#define VORNU_CORE_CLEANUP_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cleanup.h"
#include "io_pool.h"
#include "kelpra.h"

namespace vornu {

class CFileManage;

// What became of a file handed over.
enum class Deletion : uint8_t {
  kPending,
  kRemoved,
  kFailed,   // the deletion was tried and the file stayed
  kStopped,  // not tried: the job was stopped first
};

// Deletes files below root on `helpers` threads. Every directory belongs to
// one helper (by the scan's number), which deletes through a session of its
// own, so helpers work in different directories and never share a session.
// Files go over in windows of the run's order; the job's thread may run a
// few windows ahead. Before each deletion a helper reads the manager's
// running flag: after a stop, nothing more is deleted.
//
// Job's thread only: Add, Finish and the destructor. The outcome callback
// runs on the job's thread, inside Add or Finish, once per file, in the
// order the files were added.
class PooledDeletions {
 public:
  using Outcome = std::function<void(const ScanEntry& item, Deletion result)>;

  // directories: how many the scan numbered. Check started() before use.
  PooledDeletions(CFileManage& manager, const char* root, int helpers, uint32_t directories,
                  Outcome outcome);
  // Waits for every helper (outcomes not yet taken are not reported).
  ~PooledDeletions();
  PooledDeletions(const PooledDeletions&) = delete;
  PooledDeletions& operator=(const PooledDeletions&) = delete;

  // False when no helper could be started: delete on the job's thread.
  bool started() const { return lanes_ > 0; }
  // Hands over a file held by directory `dir` (the scan's number); item
  // must stay valid until its outcome has been reported.
  void Add(const ScanEntry& item, uint32_t dir);
  // Hands over what is left and reports every outcome: on return no
  // deletion is under way.
  void Finish();

 private:
  struct Item {
    const ScanEntry* entry;
    uint32_t dir;
    Deletion result;
  };
  struct Window {
    std::vector<Item> items;
    std::vector<std::vector<uint32_t>> by_lane;  // indices into items
    int lanes_left = 0;                          // guarded by done_mutex_
  };
  struct Lane {
    SysBeneath* session = nullptr;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Window*> queue;
    bool closing = false;
  };

  void Submit();
  // Reports finished windows from the oldest; waits for the oldest while
  // more than `ahead` are under way.
  void Collect(size_t ahead);
  void Serve(size_t lane);
  void Close();

  CFileManage& manager_;
  size_t root_length_;
  Outcome outcome_;
  std::vector<std::unique_ptr<Lane>> lane_state_;
  size_t lanes_ = 0;
  std::mutex done_mutex_;
  std::condition_variable done_;
  std::unique_ptr<Window> current_;
  std::deque<std::unique_ptr<Window>> in_flight_;
  std::vector<std::unique_ptr<Window>> spare_;
  std::unique_ptr<IoPool> pool_;  // last: its helpers go first
};

// How many threads a cleanup of `files` files may use when the host leaves
// it to the job: where the pool has been measured to pay.
int AutomaticCleanupThreads(size_t files);

}  // namespace vornu

#endif  // VORNU_CORE_CLEANUP_POOL_H_
