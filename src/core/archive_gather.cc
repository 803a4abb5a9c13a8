// Gathering the items of a backup source: one header per directory and
// file, found by a walk that never follows a link.
#include <cstring>

#include "archive.h"
#include "archive_paths.h"
#include "manager.h"
#include "messages.h"
#include "report_msg.h"
#include "trace.h"

namespace vornu {

namespace {

// Windows takes '/' as a separator too; on POSIX a backslash is a name byte.
constexpr int32_t kSepAny = KELPRA_PATH_SEP == '\\' ? 1 : 0;

bool IsSeparator(char c) { return c == KELPRA_PATH_SEP || (kSepAny != 0 && c == '/'); }

class FindHandle {
 public:
  FindHandle(const char* pattern, SysFindData* found)
      : handle_(sys_FindFirstFile(pattern, found)) {}
  ~FindHandle() {
    if (valid()) sys_FindClose(handle_);
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  bool valid() const { return handle_ != KELPRA_INVALID; }
  sys_handle get() const { return handle_; }
  bool Next(SysFindData* found) { return sys_FindNextFile(handle_, found) != 0; }

 private:
  sys_handle handle_;
};

// An item gathering must leave out: by identity where the platform knows
// it, else by its path as written.
struct Excluded {
  std::string path;
  SysFileInfo info{};

  bool Matches(const std::string& full, const SysFileInfo& item) const {
    if ((info.known & item.known & KELPRA_INFO_ID) != 0) {
      return info.device == item.device && info.inode == item.inode;
    }
    return !path.empty() && full == path;
  }
};

// The walk of one source: base, the native path of the directory being
// walked and its stored relative path grow and shrink with the recursion.
class Gatherer {
 public:
  Gatherer(CFileManage& manager, BackFileList& list) : manager_(manager), list_(list) {}

  void Exclude(const char* path) {
    if (path == nullptr || *path == '\0') return;
    Excluded excluded{WithoutTrailingSeps(path), {}};
    sys_GetFileInfo(excluded.path.c_str(), &excluded.info);
    excluded_.push_back(std::move(excluded));
  }

  // Takes one search result found in native directory `dir` under the
  // stored prefix; false when it is left out.
  bool Take(const FindHandle& search, const SysFindData& found, const std::string& dir,
            std::string_view prefix) {
    full_.assign(dir);
    full_ += KELPRA_PATH_SEP;
    full_ += found.name;
    // Left out on purpose by the rule, silently: no skip to report.
    if (exclusions_ != nullptr && full_.size() > source_length_ &&
        exclusions_->Match(full_.c_str() + source_length_ + 1, found.name)) {
      return false;
    }
    SysFileInfo info{};
    sys_FindFileInfo(search.get(), &info);
    // A link below the source is kept as a link (its target text, never
    // followed) where the platform tells it is one; the source itself,
    // and a link the entry has no room to mark, is left out.
    const bool link = (found.attributes & KELPRA_ATTR_REPARSE_POINT) != 0;
    const bool keep_link =
        link && !prefix.empty() && (info.known & KELPRA_INFO_POSIX) != 0 &&
        (info.mode & kModeTypeMask) == kModeLink &&
        prefix.size() + 1 + strnlen(found.name, sizeof(found.name)) <= kMaxPathWithExtras;
    if (link && !keep_link) {
      ReportMsg(&manager_, msg::kSkipLink, full_.c_str());
      return false;
    }
    if ((found.attributes & KELPRA_ATTR_DEVICE) != 0) {
      ReportMsg(&manager_, msg::kSkipDevice, full_.c_str());
      return false;
    }
    if (NameHasArchiveSep(found.name)) {
      ReportMsg(&manager_, msg::kSkipBackslashName, full_.c_str());
      return false;
    }
    for (const Excluded& excluded : excluded_) {
      if (!excluded.Matches(full_, info)) continue;
      ReportMsg(&manager_, msg::kSkipOwnTarget, full_.c_str());
      return false;
    }
    const size_t name_length = strnlen(found.name, sizeof(found.name));
    if (prefix.size() + 1 + name_length > kMaxStoredPath) {
      ReportMsg(&manager_, msg::kSkipLongPath, full_.c_str());
      return false;
    }
    pending_path_.assign(prefix);
    pending_path_ += kArchiveSep;
    pending_path_.append(found.name, name_length);
    VORNU_TRACE_INFO("MakeBackFile:%s", pending_path_.c_str());
    pending_ = MakeBackFile(found, info, keep_link);
    return true;
  }

  // Adds the item taken last.
  void AddTaken() { list_.Add(pending_, pending_path_); }

  // Walks the native directory dir whose stored path is rel.
  void WalkDir(std::string& dir, std::string& rel) {
    std::string pattern = dir;
    pattern += KELPRA_PATH_SEP_STR "*.*";
    SysFindData found{};
    FindHandle search(pattern.c_str(), &found);
    if (!search.valid()) return;
    do {
      if (!manager_.Running()) return;
      if (std::strcmp(found.name, ".") == 0 || std::strcmp(found.name, "..") == 0) continue;
      if (!Take(search, found, dir, rel)) continue;
      if ((found.attributes & KELPRA_ATTR_DIRECTORY) != 0) {
        // Its content first, then its own header.
        const BackFile own = pending_;
        std::string own_path = pending_path_;
        const size_t dir_length = dir.size();
        const size_t rel_length = rel.size();
        (dir += KELPRA_PATH_SEP) += found.name;
        (rel += kArchiveSep) += found.name;
        WalkDir(dir, rel);
        dir.resize(dir_length);
        rel.resize(rel_length);
        pending_ = own;
        pending_path_ = std::move(own_path);
      }
      AddTaken();
    } while (search.Next(&found));
    ReportUnnamed(search, dir);
  }

  // Names of dir that the search could not express: each its own message.
  void ReportUnnamed(FindHandle& search, const std::string& dir) {
    char name[1024];
    while (sys_FindTakeSkipped(search.get(), name, sizeof name) != 0) {
      std::string shown = dir;
      (shown += KELPRA_PATH_SEP) += name;
      ReportMsg(&manager_, msg::kSkipUnnamed, shown.c_str());
      // A plan beside a worker must not mark the worker's job.
      if (!manager_.Planning()) manager_.items_unnamed_ = true;
    }
  }

  // The rule's exclusions, matched on the path below the source (native,
  // source_length_ bytes long).
  void SetExclusions(const Exclusions* exclusions, size_t source_length) {
    exclusions_ = exclusions != nullptr && !exclusions->empty() ? exclusions : nullptr;
    source_length_ = source_length;
  }

 private:
  CFileManage& manager_;
  BackFileList& list_;
  const Exclusions* exclusions_ = nullptr;
  size_t source_length_ = 0;
  std::vector<Excluded> excluded_;
  std::string full_;
  BackFile pending_{};
  std::string pending_path_;
};

// The search of the source item itself, standing on the first result whose
// name is the last component exactly (the component is a search pattern
// too); invalid when there is none.
bool FindItem(FindHandle& search, const char* name, SysFindData* found) {
  if (!search.valid()) return false;
  do {
    if (std::strcmp(found->name, name) == 0) return true;
  } while (search.Next(found));
  return false;
}

}  // namespace

std::string WithoutTrailingSeps(const char* path) {
  std::string text = path;
  // A root keeps its separator, a drive root ("C:\") too.
  while (text.size() > 1 && IsSeparator(text.back()) && text[text.size() - 2] != ':') {
    text.pop_back();
  }
  return text;
}

void GatherBackFiles(CFileManage& manager, const char* source, const LeftOut& left_out,
                     std::string& base, BackFileList& list) {
  if (source == nullptr || *source == '\0') return;
  const std::string item = WithoutTrailingSeps(source);
  const char* sep = gbk_last_sep(item.c_str(), kSepAny);
  // Without a separator the item lies in the current directory.
  base = sep == nullptr ? std::string(".") : item.substr(0, sep - item.c_str());
  const char* name = sep == nullptr ? item.c_str() : sep + 1;
  Gatherer gatherer(manager, list);
  gatherer.Exclude(left_out.target_dir);
  if (left_out.archive != nullptr) {
    gatherer.Exclude(left_out.archive);
    gatherer.Exclude(TemporaryArchivePath(left_out.archive).c_str());
  }
  if (*name == '\0') {
    // A drive root ("C:\"): its content is stored at the top of the
    // archive, so that base and a stored path still make an item's native
    // path. Any other root ("/") gives no items.
    if (base.size() != 2 || base[1] != ':') return;
    std::string dir = base;
    std::string rel;
    gatherer.WalkDir(dir, rel);
    return;
  }
  SysFindData found{};
  FindHandle search(item.c_str(), &found);
  if (!FindItem(search, name, &found)) return;
  if (!gatherer.Take(search, found, base, "")) return;
  gatherer.AddTaken();
  if ((found.attributes & KELPRA_ATTR_DIRECTORY) != 0) {
    std::string dir = base;
    (dir += KELPRA_PATH_SEP) += name;
    gatherer.SetExclusions(left_out.exclusions, dir.size());
    std::string rel(1, kArchiveSep);
    rel += name;
    gatherer.WalkDir(dir, rel);
  }
}

}  // namespace vornu
