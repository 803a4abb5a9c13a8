// Cleanup execution: scan the rule directory, order what was
// found, delete what the rule selects.
#include "cleanup.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "backup_run.h"
#include "cleanup_pool.h"
#include "due_test.h"
#include "io_pool.h"
#include "kelpra.h"
#include "manager.h"
#include "messages.h"
#include "path_trust.h"
#include "report_msg.h"
#include "trace.h"
#include "vornu_ext.h"

namespace vornu {

namespace {

constexpr size_t kArenaBlockSize = 256 * 1024;
constexpr size_t kMinCapacity = 1024;
// The local date is read again after this many items, so that a long run
// that passes midnight judges its later files by the new day.
constexpr size_t kDateRefreshItems = 1024;
// How far ahead of the deletions the item paths are fetched: one item is
// enough (each takes microseconds), and more would be evicted again by the
// kernel work in between.
constexpr int kPathsAhead = 1;

bool IsDotName(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// dir ends with a separator (GBK-aware: a trail byte is never taken for one).
bool EndsWithSeparator(const char* dir, size_t length) {
  if (length == 0) return false;
  const char* last = gbk_last_sep(dir, 0);
  return last != nullptr && last == dir + length - 1;
}

uint32_t DateOf(const SysTime& t) { return t.year * 10000u + t.month * 100u + t.day; }
// HHMM.
uint32_t MinuteOf(const SysTime& t) { return t.hour * 100u + t.minute; }

int64_t LocalDate() {
  SysTime now{};
  sys_GetLocalTime(&now);
  return DateOf(now);
}

int64_t DateOfDayNumber(int64_t days) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return year * 10000 + month * 100 + day;
}

// share percent of total, without overflow for any 64-bit total.
uint64_t ShareOf(uint64_t total, uint32_t percent) {
  return total / 100 * percent + total % 100 * percent / 100;
}

// Closes a directory search on scope exit (also when memory runs out).
class SearchCloser {
 public:
  explicit SearchCloser(sys_handle search) : search_(search) {}
  ~SearchCloser() { sys_FindClose(search_); }
  SearchCloser(const SearchCloser&) = delete;
  SearchCloser& operator=(const SearchCloser&) = delete;

 private:
  sys_handle search_;
};

struct PendingDir {
  const char* path;
  uint32_t name_offset;
  uint32_t date;
  uint32_t time;
  uint32_t milliseconds;
  bool device_known;  // from the search's own look at the entry
  uint64_t device;
};

// The file system of the entry the search reported last, from that same
// look where the platform keeps it (no second look by path).
bool FoundDevice(sys_handle search, uint64_t* device) {
  SysFileInfo info{};
  if (sys_FindFileInfo(search, &info) != 0 || (info.known & KELPRA_INFO_ID) == 0) return false;
  *device = info.device;
  return true;
}

}  // namespace

// --- scan list ------------------------------------------------------------------

ScanList::~ScanList() { std::free(entries_); }

const char* ScanList::StorePath(const char* prefix, size_t prefix_length, const char* name,
                                size_t name_length, uint32_t* name_offset) {
  const size_t length = prefix_length + name_length;
  if (length + 1 > block_left_) {
    const size_t block = std::max(kArenaBlockSize, length + 1);
    blocks_.emplace_back(new char[block]);
    block_next_ = blocks_.back().get();
    block_left_ = block;
  }
  char* path = block_next_;
  std::memcpy(path, prefix, prefix_length);
  std::memcpy(path + prefix_length, name, name_length);
  path[length] = '\0';
  *name_offset = static_cast<uint32_t>(prefix_length);
  block_next_ += length + 1;
  block_left_ -= length + 1;
  return path;
}

uint32_t ScanList::AddDirectory(uint32_t parent) {
  parents_.push_back(parent);
  return static_cast<uint32_t>(parents_.size() - 1);
}

void ScanList::Append(const ScanEntry& entry) {
  if (size_ == capacity_) {
    // realloc grows a large array in place where it can (mremap), so the
    // old and new arrays need not exist side by side.
    const size_t capacity = std::max(kMinCapacity, capacity_ + capacity_ / 2);
    void* grown = std::realloc(entries_, capacity * sizeof(ScanEntry));
    if (grown == nullptr) throw std::bad_alloc();
    entries_ = static_cast<ScanEntry*>(grown);
    capacity_ = capacity;
  }
  entries_[size_++] = entry;
}

// --- scan -----------------------------------------------------------------------

namespace {

// The item's path below the rule directory.
const char* Relative(const char* path, size_t root_length) {
  const char* relative = path + root_length;
  return *relative == KELPRA_PATH_SEP ? relative + 1 : relative;
}

}  // namespace

uint64_t ScanTree(CFileManage& manager, ScanList& list, const char* dir, uint32_t number,
                  uint64_t device, bool* searched, const Exclusions* exclusions, size_t root_length,
                  bool* holds_excluded) {
  const size_t dir_length = std::strlen(dir);
  std::string pattern(dir, dir_length);
  if (!EndsWithSeparator(dir, dir_length)) pattern += KELPRA_PATH_SEP;
  // Every entry's path: this prefix and its name.
  const size_t prefix_length = pattern.size();
  pattern += "*.*";

  SysFindData found;
  // "." and ".." are never entered: the search spares their look-ups.
  const sys_handle search = sys_FindFirstEntry(pattern.c_str(), &found);
  if (search == KELPRA_INVALID) {
    // Nothing to list, or nothing could be: an empty directory was searched.
    SysFindData dots;
    const sys_handle plain = sys_FindFirstFile(pattern.c_str(), &dots);
    *searched = plain != KELPRA_INVALID;
    if (*searched) sys_FindClose(plain);
    return 0;
  }
  *searched = true;

  // Sub-directories are scanned after this directory's search is closed,
  // so a deep tree holds one open search at a time.
  std::vector<PendingDir> subdirs;
  uint64_t total = 0;
  bool held = false;
  {
    SearchCloser closer(search);
    do {
      if (!manager.Running()) break;
      if (IsDotName(found.name)) continue;
      uint32_t name_offset = 0;
      const char* path = list.StorePath(pattern.data(), prefix_length, found.name,
                                        std::strlen(found.name), &name_offset);
      const SysTime& written = found.last_write_time;
      // Only a real directory is entered: a link (KELPRA_ATTR_REPARSE_POINT,
      // never with the directory bit on POSIX; a junction on Windows) is an
      // item of its own.
      const bool directory = (found.attributes & KELPRA_ATTR_DIRECTORY) != 0 &&
                             (found.attributes & KELPRA_ATTR_REPARSE_POINT) == 0;
      const SysTime& at = written;
      if (exclusions != nullptr && exclusions->Match(Relative(path, root_length), found.name)) {
        // Kept with all below it: an excluded directory is never entered.
        held = true;
        const uint64_t size =
            directory ? 0 : (static_cast<uint64_t>(found.size_high) << 32) | found.size_low;
        const uint32_t own = directory ? list.AddDirectory(number) : number;
        list.Append(ScanEntry{path, size, DateOf(at), name_offset, own, MinuteOf(at),
                              at.milliseconds, directory ? 1u : 0u, 0, 1, 0});
        total += size;
        continue;
      }
      if (directory) {
        PendingDir sub{
            path, name_offset, DateOf(written), MinuteOf(written), written.milliseconds, false, 0};
        sub.device_known = FoundDevice(search, &sub.device);
        subdirs.push_back(sub);
        continue;
      }
      const uint64_t size = (static_cast<uint64_t>(found.size_high) << 32) | found.size_low;
      list.Append(ScanEntry{path, size, DateOf(written), name_offset, number, MinuteOf(written),
                            written.milliseconds, 0, 1, 0, 0});
      total += size;
    } while (sys_FindNextFile(search, &found) != 0);
  }

  for (const PendingDir& sub : subdirs) {
    if (!manager.Running()) break;
    // A file system mounted below the rule directory is not the rule's:
    // its files are neither deleted nor counted towards the rule's disk.
    uint64_t sub_device = sub.device;
    if (!sub.device_known && sys_GetFileDevice(sub.path, &sub_device) != 0) continue;
    if (sub_device != device) continue;
    bool sub_searched = false;
    bool sub_held = false;
    const uint32_t sub_number = list.AddDirectory(number);
    const uint64_t size = ScanTree(manager, list, sub.path, sub_number, device, &sub_searched,
                                   exclusions, root_length, &sub_held);
    list.Append(ScanEntry{sub.path, size, sub.date, sub.name_offset, sub_number, sub.time,
                          sub.milliseconds, 1, sub_searched ? 1u : 0u, 0, sub_held ? 1u : 0u});
    total += size;
    held = held || sub_held;
  }
  if (holds_excluded != nullptr) *holds_excluded = held;
  return total;
}

namespace {

// A file's last write as one number that orders as date, time, milliseconds.
uint64_t MomentOf(const ScanEntry& item) {
  return static_cast<uint64_t>(item.date) << 22 | item.time << 10 | item.milliseconds;
}

}  // namespace

void SortScanList(ScanList& list) {
  std::sort(list.begin(), list.end(), [](const ScanEntry& a, const ScanEntry& b) {
    if (a.directory != b.directory) return a.directory < b.directory;
    if (a.directory != 0) return std::strcmp(a.path, b.path) > 0;  // unsigned bytes
    const uint64_t at_a = MomentOf(a);
    const uint64_t at_b = MomentOf(b);
    // Files of one moment, in no order of their own, go directory by
    // directory: the deletions meet each directory's entries together.
    return at_a != at_b ? at_a < at_b : a.dir < b.dir;
  });
}

// --- filters and deletion -------------------------------------------------------------

int64_t AddDays(int64_t date, uint32_t days) {
  const int32_t count = static_cast<int32_t>(days);
  if (count <= 0) return date;
  const int64_t year = date / 10000;
  const int64_t month = date / 100 % 100;
  const int64_t day = date % 100;
  return DateOfDayNumber(DaysFromCivil(year, month, day) + count);
}

bool MatchFilters(const ClearRunEntry& entry, const ScanEntry& item, int64_t today,
                  bool ignore_age) {
  if (!entry.ext_fragments.empty()) {
    const std::string_view name(item.name());
    const bool any = std::any_of(
        entry.ext_fragments.begin(), entry.ext_fragments.end(),
        [&](std::string_view part) { return name.find(part) != std::string_view::npos; });
    if (!any) return false;
  }
  if (!ignore_age && entry.rule.keep_days != 0 &&
      today <= AddDays(item.date, entry.rule.keep_days)) {
    return false;
  }
  if (entry.size_filter &&
      (item.size > entry.size_filter->upper || item.size < entry.size_filter->lower)) {
    return false;
  }
  if (entry.date_filter &&
      (item.date > entry.date_filter->upper || item.date < entry.date_filter->lower)) {
    return false;
  }
  if (entry.time_filter &&
      (item.time > entry.time_filter->upper || item.time < entry.time_filter->lower)) {
    return false;
  }
  return true;
}

namespace {

// A deletion session below root, opened at its first use and closed on
// scope exit: a run that deletes nothing opens nothing.
class BeneathSession {
 public:
  explicit BeneathSession(const char* root) : root_(root) {}
  ~BeneathSession() { sys_BeneathClose(session_); }
  BeneathSession(const BeneathSession&) = delete;
  BeneathSession& operator=(const BeneathSession&) = delete;
  // Opened sized for a tree of `directories` directories.
  SysBeneath* get(uint32_t directories) {
    if (session_ == nullptr) {
      session_ = sys_BeneathOpen(root_);
      sys_BeneathReserve(session_, directories);
    }
    return session_;
  }

 private:
  const char* root_;
  SysBeneath* session_ = nullptr;
};

// Deletes item found below the root of root_length bytes, held by the
// scan's directory number `dir` (kNoParent: none).
bool DeleteItemIn(SysBeneath* session, size_t root_length, const ScanEntry& item, uint32_t dir,
                  uint64_t* freed) {
  *freed = 0;
  // Resolved from the rule directory down without following links (the
  // session keeps the directories it walked): a directory swapped for a
  // link since the scan fails the deletion or is never entered.
  const char* relative = item.path + root_length;
  const auto remove = [&](int32_t is_directory) {
    return dir == ScanList::kNoParent ? sys_BeneathDelete(session, relative, is_directory)
                                      : sys_BeneathDeleteIn(session, dir, relative, is_directory);
  };
  if (item.directory != 0) {
    // Only an empty directory goes: whatever is still inside (files the
    // rule keeps, names the scan could not see) keeps it.
    return remove(1) == 0;
  }
  const int32_t result = remove(0);
  VORNU_TRACE_INFO("delete '%s' return %d", item.path, result);
  if (result != 0) return false;
  *freed = item.size;
  return true;
}

}  // namespace

bool DeleteItem(const char* root, const ScanEntry& item, uint64_t* freed) {
  BeneathSession session(root);
  return DeleteItemIn(session.get(0), std::strlen(root), item, ScanList::kNoParent, freed);
}

// --- run one entry --------------------------------------------------------------------

namespace {

// The conditions of the rule that selected a file that passed its filters.
uint32_t FilterReasons(const ClearRunEntry& entry) {
  uint32_t reasons = 0;
  if (!entry.ext_fragments.empty()) reasons |= VORNUX_REASON_NAME;
  if (entry.rule.keep_days != 0) reasons |= VORNUX_REASON_AGE;
  if (entry.size_filter) reasons |= VORNUX_REASON_SIZE;
  if (entry.date_filter) reasons |= VORNUX_REASON_DATE;
  if (entry.time_filter) reasons |= VORNUX_REASON_TIME;
  if (entry.retention_for != nullptr) reasons |= VORNUX_REASON_RETENTION;
  return reasons;
}

// A run: deletes and reports every selected item. A large run's files go
// to helpers (cleanup_pool.h) while this thread announces them; their
// outcomes are reported here, in the run's order, before the directories.
class RunActor : public CleanupActor {
 public:
  RunActor(CFileManage& manager, const char* root)
      : manager_(manager), root_(root), session_(root), root_length_(std::strlen(root)) {}
  void Begin(const ClearRule& rule) override {
    ReportMsg(&manager_, msg::kClearRuleStart, rule.id, rule.desc);
  }
  void Prepare(const RunShape& shape, Settled settled) override {
    settled_ = std::move(settled);
    const int threads = shape.in_order ? 1 : JobThreads(AutomaticCleanupThreads(shape.items));
    helpers_ = shape.items == 0 ? 0 : threads - 1;
    directories_ = shape.directories;
  }
  void Scanning(const char* path) override { ReportMsg(&manager_, msg::kScanning, path); }
  void Keep(const ScanEntry& item, bool newest) override {
    if (newest) ReportMsg(&manager_, msg::kKeepNewestWhole, item.path);
  }
  Removal Remove(const Selection& selected, uint64_t* freed) override {
    const ScanEntry& item = selected.item;
    ReportMsg(&manager_, msg::kCleaning, selected.index + 1, selected.count, item.path);
    if (item.directory == 0 && Pool() != nullptr) {
      pool_->Add(item, selected.dir);
      return Removal::kPending;
    }
    if (!DeleteItemIn(session_.get(selected.directories), root_length_, item, selected.dir,
                      freed)) {
      ReportMsg(&manager_, msg::kCleanFailed, item.path);
      return Removal::kStayed;
    }
    if (item.directory != 0) {
      ReportMsg(&manager_, msg::kDeletedDir, item.path);
    } else {
      ReportMsg(&manager_, ItemBytes{*freed}, msg::kDeleted, item.path);
    }
    return Removal::kRemoved;
  }
  void Settle() override {
    if (pool_ == nullptr) return;
    pool_->Finish();
    // The helpers and their sessions go before the directories are
    // removed here: their descriptors are then free for this thread's.
    pool_.reset();
  }
  void Abandon() override { pool_.reset(); }
  void End(const ClearRule& rule, bool complete) override {
    if (complete) {
      ReportMsg(&manager_, msg::kClearRuleDone, rule.id, rule.desc);
    } else {
      ReportMsg(&manager_, msg::kClearRuleIncomplete, rule.id, rule.desc);
    }
  }

 private:
  // The helpers, started at the first file: a run that deletes nothing
  // starts none. Null when the run keeps to this thread.
  PooledDeletions* Pool() {
    if (pool_ == nullptr && helpers_ > 0) {
      pool_ = std::make_unique<PooledDeletions>(
          manager_, root_, helpers_, directories_,
          [this](const ScanEntry& item, Deletion result) { Report(item, result); });
      if (!pool_->started()) pool_.reset();
      helpers_ = 0;  // started once, or never
    }
    return pool_.get();
  }

  // The outcome of a file a helper deleted, as the job's thread would have
  // reported it; a file left because of a stop is not a failure.
  void Report(const ScanEntry& item, Deletion result) {
    const bool removed = result == Deletion::kRemoved;
    if (result != Deletion::kStopped) {
      VORNU_TRACE_INFO("delete '%s' return %d", item.path, removed ? 0 : -1);
    }
    if (removed) {
      ReportMsg(&manager_, ItemBytes{item.size}, msg::kDeleted, item.path);
    } else if (result == Deletion::kFailed) {
      ReportMsg(&manager_, msg::kCleanFailed, item.path);
    }
    settled_(item, removed, removed ? item.size : 0);
  }

  CFileManage& manager_;
  const char* root_;
  // Opened at the first deletion: a run that deletes nothing opens nothing.
  BeneathSession session_;
  size_t root_length_;
  Settled settled_;
  int helpers_ = 0;  // to start at the first file
  uint32_t directories_ = 0;
  std::unique_ptr<PooledDeletions> pool_;
};

}  // namespace

void ExecuteClearEntry(CFileManage& manager, ClearRunEntry& entry, CleanupActor& actor) {
  const ClearRule& rule = entry.rule;
  RetentionBounds retention;
  if (entry.retention_for != nullptr &&
      !PrepareRetention(manager, *entry.retention_for, entry.ext, &retention)) {
    return;
  }
  actor.Begin(rule);

  DiskEntry* disk = entry.disk;
  const uint32_t percent = disk != nullptr ? rule.disk_free : 0;
  // Freeing starts below the rule's share and, once started, goes on to the
  // extension's upper mark (the same share without one).
  const bool freeing = percent != 0 && ShareOf(disk->total_bytes, percent) > disk->free_bytes;
  const uint32_t upper = entry.ext.free_high != 0 ? entry.ext.free_high : percent;
  const uint64_t target_free = freeing ? ShareOf(disk->total_bytes, upper) : 0;
  const bool free_filtered = (entry.ext.flags & VORNUX_EXT_FREE_FILTERED) != 0;
  const bool keep_empty_dirs = (entry.ext.flags & VORNUX_EXT_KEEP_EMPTY_DIRS) != 0;
  const uint32_t filter_reasons = FilterReasons(entry);

  actor.Scanning(rule.path);
  if (!PathTrusted(manager, rule.path, false, "RunClearEntry")) {
    actor.End(rule, false);
    return;
  }
  int failed = 0;
  try {
    ScanList list;
    // The rule directory itself must be a real directory, not a link.
    const uint32_t attributes = sys_GetFileAttribute(rule.path);
    uint64_t device = 0;
    if ((attributes & KELPRA_ATTR_DIRECTORY) != 0 &&
        (attributes & KELPRA_ATTR_REPARSE_POINT) == 0 &&
        sys_GetFileDevice(rule.path, &device) == 0) {
      bool searched = false;
      ScanTree(manager, list, rule.path, list.AddDirectory(ScanList::kNoParent), device, &searched,
               entry.exclusions.empty() ? nullptr : &entry.exclusions, std::strlen(rule.path));
    }
    if (list.size() > 0) SortScanList(list);

    const int count = static_cast<int>(std::min<size_t>(list.size(), INT32_MAX));
    int64_t today = LocalDate();
    // Directories that keep something of what the scan saw: they stay
    // without being announced for cleaning (content comes before its
    // directory in the order of the run).
    // By directory number.
    std::vector<uint8_t> holding(list.directories());
    const auto kept = [&](const ScanEntry& item, bool newest) {
      holding[list.HolderOf(item)] = 1;
      actor.Keep(item, newest);
    };
    // What a removal did, now or later: a file that stayed keeps its
    // directory and makes the run incomplete.
    const Settled settled = [&](const ScanEntry& item, bool removed, uint64_t freed) {
      if (!removed) {
        holding[list.HolderOf(item)] = 1;
        ++failed;
        return;
      }
      if (disk != nullptr) disk->free_bytes += freed;
    };
    actor.Prepare(RunShape{static_cast<size_t>(count), list.directories(), freeing}, settled);
    // Should memory run out, no removal goes on past this scope.
    struct AbandonOnThrow {
      CleanupActor& actor;
      ~AbandonOnThrow() { actor.Abandon(); }
    } abandon{actor};
    bool files_settled = false;
    for (int i = 0; i < count && manager.Running(); ++i) {
      const ScanEntry& item = list[i];
      // Directories follow the files: whether one is empty, and announced,
      // depends on every deletion of the files inside it.
      if (item.directory != 0 && !files_settled) {
        actor.Settle();
        files_settled = true;
      }
      // Sorted, the paths are read all over the arena, and each deletion's
      // kernel work leaves little in the caches: fetch ahead.
      if (i + 2 * kPathsAhead < count) __builtin_prefetch(&list[i + 2 * kPathsAhead]);
      if (i + kPathsAhead < count) __builtin_prefetch(list[i + kPathsAhead].path);
      if (i > 0 && i % kDateRefreshItems == 0) today = LocalDate();
      actor.Scanning(item.path);
      if (item.excluded != 0 ||
          (item.directory != 0 &&
           (item.size != 0 || item.searched == 0 || item.holds_excluded != 0 ||
            holding[item.dir] != 0 || keep_empty_dirs))) {
        kept(item, false);
        continue;
      }
      const bool short_of_space = freeing && target_free > disk->free_bytes &&
                                  item.directory == 0 &&
                                  (!free_filtered || MatchFilters(entry, item, today, true));
      const bool matches = item.directory == 0 && MatchFilters(entry, item, today);
      if (!short_of_space && item.directory == 0 && !matches) {
        kept(item, false);
        continue;
      }
      if (retention.keep.count(item.path) != 0) {
        kept(item, true);
        continue;
      }
      if (retention.own_only && retention.own.count(item.path) == 0) {
        kept(item, false);
        continue;
      }
      uint32_t reasons = 0;
      if (short_of_space) reasons |= VORNUX_REASON_FREE_SPACE;
      if (item.directory != 0) reasons |= VORNUX_REASON_EMPTY_DIR;
      if (matches) reasons |= filter_reasons;
      const Selection selected{item,
                               i,
                               count,
                               list.HolderOf(item),
                               list.directories(),
                               reasons,
                               disk != nullptr ? disk->free_bytes : 0,
                               target_free};
      uint64_t freed = 0;
      const Removal removal = actor.Remove(selected, &freed);
      if (removal != Removal::kPending) settled(item, removal == Removal::kRemoved, freed);
    }
    actor.Settle();
  } catch (const std::bad_alloc&) {
    VORNU_TRACE_ERROR(kSourceManage, "RunClearEntry", "out of memory scanning '%s'", rule.path);
    ++failed;
  }
  actor.End(rule, failed == 0);
}

void RunClearEntry(CFileManage& manager, ClearRunEntry& entry, uint32_t tick) {
  if (!IsDue(tick, entry.rule.schedule, entry.last_run)) return;
  RunActor actor(manager, entry.rule.path);
  ExecuteClearEntry(manager, entry, actor);
}

}  // namespace vornu
