// Restoring the files of an archive on a job's pool. The job's thread reads
// the archive in order, announces each file and hands it over; helpers
// create and write the files (small ones in batches, a large one streamed
// to one helper piece by piece), and what became of each file is told back
// on the job's thread in archive order.
#ifndef VORNU_CORE_RESTORE_POOL_H_
#define VORNU_CORE_RESTORE_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "archive_format.h"
#include "io_pool.h"
#include "kelpra.h"

namespace vornu {

class ArchiveInput;

// What a restore applies of an entry's additions. Without the owners (not
// restoring as root) the set-id bits go: they would hand the restoring
// user's rights to whoever runs the file.
SysFileInfo AppliedInfo(const EntryExtras& extras, bool set_owner);

// Mode, owner and times of a written file, through the open file. Without
// a write time of their own (an archive of the Windows build keeps none)
// the header's times are the file's.
void ApplyFileInfo(SysOutFile* out, const BackFileHeader& header,
                   const std::optional<EntryExtras>& extras, bool set_owner);

// Tells whether an output path passes through a link (or a device, pipe
// or socket) that already exists below the target. Asked only once the
// write below the target has failed (that write follows no link), to tell
// an unsafe entry from one that could not be written. Any thread.
bool CrossesForeign(std::string& out, size_t target_length);

// The helper threads a restore of an archive of `archive_bytes` uses
// beside the job's own (0: none), from the host setting or, unset, from
// the processors this process may run on and the archive's size.
int RestoreHelpers(uint64_t archive_bytes);

// What became of a file handed to the pool.
enum class FileOutcome : uint8_t {
  kPending,
  kRestored,
  kUnsafe,        // its path crosses a link: skipped
  kOpenFailed,    // it could not be created
  kWriteFailed,   // a write or the close failed
  kArchiveEnded,  // the archive ended inside its data
  kMismatch,      // written, but its content failed its checksum
};

// One file handed to the pool.
struct RestoreItem {
  BackFileHeader header;
  std::optional<EntryExtras> extras;
  std::string relative;  // below the target, native separators
  std::string shown;     // the whole output path, for its messages
  std::string key;       // its name as RestorePool::Touches compares it
  std::atomic<FileOutcome> outcome{FileOutcome::kPending};
};

// The pool's side of a restore. Used from the job's thread only; the
// session must outlive it and is used from the helpers, whose restore
// calls are safe from several threads at once. The destructor waits for
// every file handed over: nothing is written once it has returned.
class RestorePool {
 public:
  // helpers >= 1; false from ok() when none could be started.
  RestorePool(int helpers, SysBeneath* session, bool set_owner);
  ~RestorePool();
  RestorePool(const RestorePool&) = delete;
  RestorePool& operator=(const RestorePool&) = delete;
  bool ok() const { return pool_.helpers() > 0; }

  // Whether an entry of stored path `path` touches a file handed over and
  // not yet told: the same name, or a name on its way. Names compare as
  // the most forgiving file system would (case, trailing dots and spaces),
  // so that only a name no file in flight can share passes.
  bool Touches(std::string_view path) const;

  // Hands over the file of header, reading its data from archive (which
  // then stands after it). Returns false when the archive ended inside it
  // (the file is still written with what there was, and told as such).
  bool Add(const BackFileHeader& header, const std::optional<EntryExtras>& extras,
           std::string relative, std::string shown, std::string_view path, ArchiveInput& archive);

  // Tells the outcomes known so far in archive order, up to the first file
  // still being written; with all set, waits for every file first.
  void Tell(const std::function<void(const RestoreItem&)>& tell, bool all);

 private:
  class Buffers;
  class Stream;
  struct Batch;

  void SubmitBatch();
  bool AddStreamed(RestoreItem& item, ArchiveInput& archive);
  void WriteBatch(Batch& batch);
  void WriteStreamed(RestoreItem& item, Stream& stream);

  SysBeneath* const session_;
  const bool set_owner_;
  std::unique_ptr<Buffers> buffers_;
  std::unique_ptr<Batch> batch_;                    // being filled, not yet handed over
  std::deque<std::unique_ptr<RestoreItem>> items_;  // handed over, not yet told
  std::unordered_multiset<std::string> keys_;       // of items_
  IoPool pool_;                                     // last: joined first
};

}  // namespace vornu

#endif  // VORNU_CORE_RESTORE_POOL_H_
