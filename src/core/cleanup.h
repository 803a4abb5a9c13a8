// Cleanup execution: the scan of a rule directory, the filters,
// the deletion of one item, and the date arithmetic of keep_days.
#ifndef VORNU_CORE_CLEANUP_H_
#define VORNU_CORE_CLEANUP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "run_entries.h"

namespace vornu {

class CFileManage;

// One item found below a rule directory. Compact: the full path lives once
// in the scan list's text arena (any length), the rest fits in 32 bytes.
struct ScanEntry {
  const char* path;      // zero-terminated, in the ScanList arena
  uint64_t size;         // file size; a directory's: all files below it
  uint32_t date;         // last write, YYYYMMDD (local time)
  uint32_t name_offset;  // the item's name starts at path + name_offset
  // The scan's number of a directory (ScanList::AddDirectory): a file's is
  // the one that holds it, a directory's its own.
  uint32_t dir;
  uint32_t time : 12;  // last write, HHMM
  uint32_t milliseconds : 10;
  uint32_t directory : 1;       // 1 for a directory
  uint32_t searched : 1;        // directories: 1 when their content could be listed
  uint32_t excluded : 1;        // 1: the rule's exclusions keep it (a directory: unscanned)
  uint32_t holds_excluded : 1;  // directories: something below is excluded

  const char* name() const { return path + name_offset; }
};
static_assert(std::is_trivially_copyable_v<ScanEntry>);
static_assert(sizeof(ScanEntry) <= 32);

// The items of one execution: entries in one array grown in place, paths in
// an arena of large blocks.
class ScanList {
 public:
  ScanList() = default;
  ~ScanList();
  ScanList(const ScanList&) = delete;
  ScanList& operator=(const ScanList&) = delete;

  // Stores prefix (a directory and its separator) + name; throws
  // std::bad_alloc when memory runs out.
  const char* StorePath(const char* prefix, size_t prefix_length, const char* name,
                        size_t name_length, uint32_t* name_offset);
  void Append(const ScanEntry& entry);
  // Numbers a directory held by the one numbered parent (kNoParent for the
  // rule directory), from 0 in the order of the scan.
  static constexpr uint32_t kNoParent = UINT32_MAX;
  uint32_t AddDirectory(uint32_t parent);
  uint32_t directories() const { return static_cast<uint32_t>(parents_.size()); }
  // The number of the directory that holds item.
  uint32_t HolderOf(const ScanEntry& item) const {
    return item.directory != 0 ? parents_[item.dir] : item.dir;
  }

  ScanEntry* begin() { return entries_; }
  ScanEntry* end() { return entries_ + size_; }
  size_t size() const { return size_; }
  ScanEntry& operator[](size_t i) { return entries_[i]; }

 private:
  ScanEntry* entries_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<uint32_t> parents_;  // by directory number
  char* block_next_ = nullptr;
  size_t block_left_ = 0;
};

// Scans the tree below dir (recursively, never entering a link) into list:
// a directory's entry follows those of its content. dir is the list's
// directory `number` (AddDirectory); each directory below gets its own as
// it is entered. A directory on another
// file system than `device` (sys_GetFileDevice) is left out with all below
// it, as find -xdev does. Returns the total size of the files below dir;
// *searched tells whether dir could be listed. Stops early when the
// manager's running flag is cleared.
// exclusions (null: none) are matched on the path below root_length bytes
// of the rule directory; *holds_excluded (may be null) tells whether
// something below dir was excluded.
uint64_t ScanTree(CFileManage& manager, ScanList& list, const char* dir, uint32_t number,
                  uint64_t device, bool* searched, const Exclusions* exclusions = nullptr,
                  size_t root_length = 0, bool* holds_excluded = nullptr);

// The order of a run: files before directories; directories by path
// descending (content before its directory); files oldest first, those of
// one minute and millisecond grouped by their directory.
void SortScanList(ScanList& list);

// Match filters for a file; today is the local date YYYYMMDD. ignore_age:
// every filter but keep_days.
bool MatchFilters(const ClearRunEntry& entry, const ScanEntry& item, int64_t today,
                  bool ignore_age = false);

// Deletes one item found below root (the rule directory, a prefix of its
// path): a file or link (never a link's target), a directory only when it is
// empty, each reached from root without following links. Returns whether
// the item went; *freed receives the bytes freed.
bool DeleteItem(const char* root, const ScanEntry& item, uint64_t* freed);

// An item the rule selects, why (VORNUX_REASON_* bits) and where in the run.
struct Selection {
  const ScanEntry& item;
  int index;  // from 0, of count
  int count;
  uint32_t dir;          // the scan's number of the directory that holds it
  uint32_t directories;  // how many the scan numbered
  uint32_t reasons;
  uint64_t free_before;  // the disk's free bytes (VORNUX_REASON_FREE_SPACE)
  uint64_t free_wanted;
};

// What Remove did with a selected item.
enum class Removal {
  kRemoved,
  kStayed,
  kPending,  // taken for later: its outcome goes to the Settled callback
};

// The outcome of a pending removal: removed, and the bytes freed.
using Settled = std::function<void(const ScanEntry& item, bool removed, uint64_t freed)>;

// What a run found, once ordered, before its first item.
struct RunShape {
  size_t items;
  uint32_t directories;  // how many the scan numbered
  // Free-space cleanup: each item's choice depends on the bytes freed
  // before it, so every removal must be done when Remove returns.
  bool in_order;
};

// What a cleanup does with what its rule selects: a run deletes each item
// and reports it, a plan records it. Both meet the same items in the same
// order: ExecuteClearEntry is the one selection.
class CleanupActor {
 public:
  virtual ~CleanupActor() = default;
  virtual void Begin(const ClearRule& rule) = 0;
  // Before the first item. settled takes the outcome of every removal that
  // Remove leaves pending, on the calling thread, in the order of the
  // items, from inside a later Remove or Settle.
  virtual void Prepare(const RunShape& /*shape*/, Settled /*settled*/) {}
  virtual void Scanning(const char* path) = 0;
  // An item the run leaves where it is (not selected, or the newest whole
  // archive that retention keeps: newest true).
  virtual void Keep(const ScanEntry& item, bool newest) = 0;
  // Removes a selected item, or takes it for later (never a directory).
  // *freed: the bytes freed by a removal done now.
  virtual Removal Remove(const Selection& selected, uint64_t* freed) = 0;
  // Finishes every pending removal: called before the first directory and
  // before End. On return nothing is being removed.
  virtual void Settle() {}
  // As Settle, without the outcomes: when memory ran out mid-run.
  virtual void Abandon() {}
  virtual void End(const ClearRule& rule, bool complete) = 0;
};

// The selection of one cleanup entry, whatever the due test says: scans,
// orders, and hands every item to the actor. Reads the manager's running
// flag between items.
void ExecuteClearEntry(CFileManage& manager, ClearRunEntry& entry, CleanupActor& actor);

// Runs one cleanup entry when the due test passes; tick 0 forces the run.
void RunClearEntry(CFileManage& manager, ClearRunEntry& entry, uint32_t tick);

// Date YYYYMMDD advanced by days calendar days. days is taken as a signed
// 32-bit number: 0 or less (2^31 and more) leaves the date unchanged.
int64_t AddDays(int64_t date, uint32_t days);

}  // namespace vornu

#endif  // VORNU_CORE_CLEANUP_H_
