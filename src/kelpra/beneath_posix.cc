// Paths below a root on POSIX: every component is opened relative to its
// parent's descriptor with O_NOFOLLOW | O_DIRECTORY, and the last step
// (unlinkat, openat) acts on the parent's descriptor, so a directory swapped
// for a link between a check and the act makes the act fail. Where the
// kernel has openat2, a file is opened with RESOLVE_BENEATH in one call.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#if defined(__linux__)
#include <linux/openat2.h>
#endif

#include "posix_internal.h"

namespace {

// The components of a relative path; false for "." or "..", or a path that
// names nothing.
bool SplitRelative(std::string_view path, std::vector<std::string>* out) {
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(begin, end - begin);
    if (part == "." || part == "..") return false;
    if (!part.empty()) out->emplace_back(part);
    begin = end + 1;
  }
  return true;
}

// The root directory, reached through trusted links only; its last
// component may be one only where follow_root is set.
kelpra::UniqueFd OpenRoot(const std::string& root, bool follow_root) {
  return kelpra::OpenTrustedDir(root, follow_root, nullptr);
}

// Descends from root through parts[0, count), never through a link.
kelpra::UniqueFd Walk(int root, const std::vector<std::string>& parts, size_t count) {
  kelpra::UniqueFd dir(fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < count && dir.valid(); ++i) {
    dir = kelpra::UniqueFd(openat(dir.get(), parts[i].c_str(), kelpra::kDirFlags));
  }
  return dir;
}

struct Resolved {
  kelpra::UniqueFd root;
  std::vector<std::string> parts;
  std::string relative;  // file-system form, no empty components
};

bool Resolve(const char* root, const char* relative, bool follow_root, Resolved* out) {
  const std::optional<std::string> fs_root = kelpra::FsPath(root);
  const std::optional<std::string> fs_relative = kelpra::FsPath(relative);
  if (!fs_root || !fs_relative || fs_root->empty()) return false;
  if (!SplitRelative(*fs_relative, &out->parts)) return false;
  // Rejoined without empty components: openat2 takes a leading '/' for an
  // absolute path and refuses it.
  for (const std::string& part : out->parts) {
    if (!out->relative.empty()) out->relative += '/';
    out->relative += part;
  }
  out->root = OpenRoot(*fs_root, follow_root);
  return out->root.valid();
}

// 0: not tried yet, 1: openat2 works, 2: this kernel has none (or it is
// filtered). KELPRA_BENEATH_WALK=1 forces the walk, so tests cover both.
std::atomic<int> openat2_state{0};

#if defined(__linux__) && defined(SYS_openat2)
int OpenFileBeneath(int root, const std::string& relative, int flags) {
  int state = openat2_state.load(std::memory_order_relaxed);
  if (state == 0) {
    const char* walk = getenv("KELPRA_BENEATH_WALK");
    state = walk != nullptr && std::strcmp(walk, "1") == 0 ? 2 : 1;
    openat2_state.store(state, std::memory_order_relaxed);
  }
  if (state == 1) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? 0666 : 0;  // openat2 refuses a mode it would not use
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, root, relative.c_str(), &how, sizeof(how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) {
      return static_cast<int>(fd);
    }
    openat2_state.store(2, std::memory_order_relaxed);
  }
  return -2;  // take the walk
}
#else
int OpenFileBeneath(int, const std::string&, int) { return -2; }
#endif

}  // namespace

extern "C" KELPRA_API int32_t sys_DeleteBeneath(const char* root, const char* relative,
                                                int32_t is_directory) {
  try {
    Resolved at;
    if (!Resolve(root, relative, false, &at) || at.parts.empty()) return -1;
    const kelpra::UniqueFd parent = Walk(at.root.get(), at.parts, at.parts.size() - 1);
    if (!parent.valid()) return -1;
    const int flags = is_directory != 0 ? AT_REMOVEDIR : 0;
    // unlinkat without AT_REMOVEDIR refuses a directory by itself (EISDIR).
    return unlinkat(parent.get(), at.parts.back().c_str(), flags) == 0 ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

namespace {

// Grows the descriptor table to hold `count` descriptors more than the
// lowest free one (`low`, open, is taken for it): a descriptor at or above
// the highest, then closed; the table keeps its size.
void GrowDescriptorTable(int low, size_t count, size_t soft_limit) {
  const size_t highest = std::min(soft_limit - 1, static_cast<size_t>(low) + count + 16);
  const int probe = fcntl(low, F_DUPFD_CLOEXEC, static_cast<int>(highest));
  if (probe >= 0) close(probe);
}

}  // namespace

// The directories a session's deletions walked to, keyed by their path
// below root ("a/b") and, once a caller has named one, by its number; root
// itself is held apart.
struct SysBeneath {
  // The soft descriptor limit (4096 taken for none).
  static size_t SoftLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return limit.rlim_cur == RLIM_INFINITY ? 4096 : static_cast<size_t>(limit.rlim_cur);
  }

  // Unsized: a quarter of the process's descriptors at most, so that the
  // host keeps plenty (256 under the usual limit of 1024), and no more than
  // 1024, so that a host's own descriptors stay low enough for select().
  static size_t DefaultCapacity() { return std::clamp<size_t>(SoftLimit() / 4, 64, 1024); }

  size_t capacity = DefaultCapacity();

  static constexpr uint32_t kNoNumber = UINT32_MAX;

  struct Dir {
    std::string key;
    kelpra::UniqueFd fd;
    uint32_t number = kNoNumber;
  };
  using Kept = std::list<Dir>;

  kelpra::UniqueFd root;
  Kept kept;  // most recently used first (a hit moves only once it is full)
  // Ordered, so that a removed directory's kept descendants are one range.
  std::map<std::string_view, Kept::iterator, std::less<>> index;
  // By number (numbers are a scan's, small and dense), the descriptor
  // beside its entry so that a hit reads one place; at == kept.end(): none.
  struct Slot {
    int fd;
    Kept::iterator at;
  };
  static constexpr uint32_t kNumbersIndexed = 1u << 24;
  std::vector<Slot> numbered;
  uint32_t root_number = kNoNumber;

  // Keeps up to `directories` (within three quarters of the descriptor
  // limit) and grows the descriptor table once for them: in a process with
  // more than one thread every growth waits for an RCU grace period.
  size_t Reserve(uint32_t directories) {
    const size_t soft = SoftLimit();
    capacity = std::max(capacity, std::min<size_t>(directories, soft / 4 * 3));
    numbered.reserve(std::min<size_t>(directories, kNumbersIndexed));
    GrowDescriptorTable(root.get(), std::min<size_t>(capacity, directories), soft);
    return capacity;
  }

  // One of `shares` sessions over a tree of `directories`: at most its
  // share of what one session may keep (with room for the ancestors its
  // walks keep too), and the table grown once for every share.
  size_t ReserveShare(uint32_t directories, uint32_t shares) {
    const size_t soft = SoftLimit();
    const size_t allowed = soft / 4 * 3 / shares;
    const size_t wanted = (static_cast<size_t>(directories) + shares - 1) / shares + 64;
    capacity = std::max<size_t>(1, std::min(wanted, allowed));
    numbered.reserve(std::min<size_t>(directories, kNumbersIndexed));
    GrowDescriptorTable(root.get(), capacity * shares + shares, soft);
    return capacity;
  }

  // The descriptor of the directory that holds relative (GBK), borrowed as
  // Directory's, with the path split into *parts (the item's own name
  // last); -1 when relative names nothing below the root or its directory
  // cannot be walked to.
  int ParentOf(const char* relative, std::vector<std::string>* parts) {
    const std::optional<std::string> fs_relative = kelpra::FsPath(relative);
    if (!fs_relative || !SplitRelative(*fs_relative, parts) || parts->empty()) return -1;
    return Directory(*parts, parts->size() - 1);
  }

  // The descriptor of parts[0, count), borrowed: valid until the next call.
  // Walked without following links from the nearest kept ancestor (or
  // root); -1 when a component is missing or not a real directory. The
  // directory, when not root, is the front of kept afterwards.
  int Directory(const std::vector<std::string>& parts, size_t count) {
    std::vector<size_t> ends;  // key length of each prefix
    ends.reserve(count);
    std::string key;
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) key += '/';
      key += parts[i];
      ends.push_back(key.size());
    }
    size_t have = count;
    int fd = root.get();
    for (; have > 0; --have) {
      const auto found = index.find(std::string_view(key).substr(0, ends[have - 1]));
      if (found != index.end()) {
        kept.splice(kept.begin(), kept, found->second);
        fd = found->second->fd.get();
        break;
      }
    }
    for (size_t i = have; i < count; ++i) {
      kelpra::UniqueFd next(openat(fd, parts[i].c_str(), kelpra::kDirFlags));
      if (!next.valid()) return -1;
      fd = next.get();
      Keep(key.substr(0, ends[i]), std::move(next));
    }
    return fd;
  }

  // The kept directory the caller numbered `number`, made the most recently
  // used; -1 when it is not kept.
  int Numbered(uint32_t number) {
    if (number == root_number) return root.get();
    if (number >= numbered.size() || numbered[number].at == kept.end()) return -1;
    const Slot& slot = numbered[number];
    // The order of use matters only once something must be dropped.
    if (kept.size() >= capacity) kept.splice(kept.begin(), kept, slot.at);
    return slot.fd;
  }

  // Gives the number to the directory Directory just returned (parts of
  // count components below root).
  void Number(uint32_t number, size_t count) {
    if (number == kNoNumber) return;
    if (count == 0) {
      root_number = number;
      return;
    }
    if (number >= kNumbersIndexed) return;  // found by its path instead
    Dir& dir = kept.front();
    if (dir.number != kNoNumber) numbered[dir.number].at = kept.end();
    if (number >= numbered.size()) numbered.resize(number + 1, Slot{-1, kept.end()});
    dir.number = number;
    numbered[number] = Slot{dir.fd.get(), kept.begin()};
  }

  // The directory of the sources read last, held apart from the kept ones
  // so that the files of one directory, read one after the other, are each
  // one openat in it. Its key is its path below root ("" for root).
  std::string source_key;
  kelpra::UniqueFd source_dir;
  std::string source_path;  // the path of the source being opened

  // The descriptor of directory key (below root, no empty components),
  // borrowed until the next call; -1 when it cannot be walked to.
  int SourceDirectory(std::string_view key) {
    if (key.empty()) return root.get();
    if (source_dir.valid() && key == source_key) return source_dir.get();
    // Walked from root, not kept among the deletions' directories: in a
    // process with a second thread each growth of the descriptor table
    // waits for an RCU grace period (tens of milliseconds).
    std::vector<std::string> parts;
    SplitRelative(key, &parts);
    source_dir = Walk(root.get(), parts, parts.size());
    if (!source_dir.valid()) return -1;
    source_key.assign(key);
    return source_dir.get();
  }

  // The newest entry is never the one dropped, so the descriptor just
  // kept stays open.
  void Keep(std::string key, kelpra::UniqueFd fd) {
    if (kept.size() >= capacity) Drop(std::prev(kept.end()));
    kept.push_front(Dir{std::move(key), std::move(fd)});
    index.emplace(kept.front().key, kept.begin());
  }

  Kept::iterator Drop(Kept::iterator at) {
    index.erase(at->key);
    if (at->number != kNoNumber) numbered[at->number].at = kept.end();
    return kept.erase(at);
  }

  // A removed directory and everything kept below it are dropped: a new
  // directory of that name is not the one the walk saw.
  void Forget(const std::string& key) {
    if (const auto self = index.find(key); self != index.end()) Drop(self->second);
    const std::string below = key + '/';
    const std::string after = key + static_cast<char>('/' + 1);
    for (auto at = index.lower_bound(below); at != index.end() && at->first < after;) {
      const Kept::iterator dir = at->second;
      ++at;  // Drop erases dir's index entry
      Drop(dir);
    }
  }
};

namespace {

SysBeneath* OpenSession(const char* root, bool follow_root) {
  try {
    const std::optional<std::string> fs_root = kelpra::FsPath(root);
    if (!fs_root || fs_root->empty()) return nullptr;
    kelpra::UniqueFd fd = OpenRoot(*fs_root, follow_root);
    if (!fd.valid()) return nullptr;
    auto* session = new SysBeneath;
    session->root = std::move(fd);
    return session;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" KELPRA_API SysBeneath* sys_BeneathOpen(const char* root) {
  return OpenSession(root, false);
}

extern "C" KELPRA_API SysBeneath* sys_BeneathOpenBase(const char* root) {
  return OpenSession(root, true);
}

namespace {

// relative's key below root ("a/b"), from its parts.
std::string KeyOf(const std::vector<std::string>& parts) {
  std::string key;
  for (const std::string& part : parts) {
    if (!key.empty()) key += '/';
    key += part;
  }
  return key;
}

// Removes name in parent; a removed directory is forgotten with all kept
// below it.
int32_t RemoveIn(SysBeneath* session, int parent, const std::vector<std::string>& parts,
                 int32_t is_directory) {
  const int flags = is_directory != 0 ? AT_REMOVEDIR : 0;
  if (unlinkat(parent, parts.back().c_str(), flags) != 0) return -1;
  if (is_directory != 0) session->Forget(KeyOf(parts));
  return 0;
}

// Deletes relative; its directory takes `number` (kNoNumber: none).
int32_t DeleteWalking(SysBeneath* session, uint32_t number, const char* relative,
                      int32_t is_directory) {
  std::vector<std::string> parts;
  const int parent = session->ParentOf(relative, &parts);
  if (parent < 0) return -1;
  session->Number(number, parts.size() - 1);
  return RemoveIn(session, parent, parts, is_directory);
}

// The file-system form of relative's last component, when it is one a
// deletion may name (not empty, ".", "..").
std::optional<std::string> LastComponent(const char* relative) {
  // No byte of a GBK (or GB18030) character but a single one is ever '/',
  // so the last '/' is the separator without reading from the start.
  const char* sep = std::strrchr(relative, '/');
  std::optional<std::string> name = kelpra::FsPath(sep == nullptr ? relative : sep + 1);
  if (!name || name->empty() || *name == "." || *name == ".." ||
      name->find('/') != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

extern "C" KELPRA_API int32_t sys_BeneathDelete(SysBeneath* session, const char* relative,
                                                int32_t is_directory) {
  if (session == nullptr) return -1;
  try {
    return DeleteWalking(session, SysBeneath::kNoNumber, relative, is_directory);
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API void sys_BeneathPrepare(void) {
  const int low = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (low < 0) return;
  GrowDescriptorTable(low, SysBeneath::DefaultCapacity(), SysBeneath::SoftLimit());
  close(low);
}

extern "C" KELPRA_API int32_t sys_BeneathReserve(SysBeneath* session, uint32_t directories) {
  if (session == nullptr) return -1;
  try {
    return static_cast<int32_t>(std::min<size_t>(session->Reserve(directories), INT32_MAX));
  } catch (...) {
    return static_cast<int32_t>(session->capacity);
  }
}

extern "C" KELPRA_API int32_t sys_BeneathReserveShare(SysBeneath* session, uint32_t directories,
                                                      uint32_t shares) {
  if (session == nullptr || shares == 0) return -1;
  try {
    return static_cast<int32_t>(
        std::min<size_t>(session->ReserveShare(directories, shares), INT32_MAX));
  } catch (...) {
    return static_cast<int32_t>(session->capacity);
  }
}

extern "C" KELPRA_API int32_t sys_BeneathDeleteIn(SysBeneath* session, uint32_t dir,
                                                  const char* relative, int32_t is_directory) {
  if (session == nullptr || relative == nullptr) return -1;
  try {
    // A removed directory's key is needed to forget it: the walk gives it.
    const int parent = is_directory != 0 ? -1 : session->Numbered(dir);
    if (parent < 0) return DeleteWalking(session, dir, relative, is_directory);
    const std::optional<std::string> name = LastComponent(relative);
    if (!name) return -1;
    return unlinkat(parent, name->c_str(), 0) == 0 ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

namespace {

// relative (file-system form) without empty components into *joined;
// false when it names nothing or holds a "." or ".." component. *joined
// keeps its capacity: the read of every backed-up file goes through here.
bool JoinRelative(std::string_view relative, std::string* joined) {
  joined->clear();
  size_t begin = 0;
  while (begin <= relative.size()) {
    size_t end = relative.find('/', begin);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(begin, end - begin);
    if (part == "." || part == "..") return false;
    if (!part.empty()) {
      if (!joined->empty()) *joined += '/';
      joined->append(part);
    }
    begin = end + 1;
  }
  return !joined->empty();
}

bool IsAscii(const char* text) {
  for (; *text != '\0'; ++text) {
    if (static_cast<unsigned char>(*text) >= 0x80) return false;
  }
  return true;
}

}  // namespace

namespace {

// The directory of relative below the session's root, reached from root
// without following a link (and kept while its files are read), and the
// name in it; -1 when it cannot be reached.
int SourceParent(SysBeneath* session, const char* relative, const char** name) {
  // An ASCII path is its own file-system form: no conversion, and the
  // session's buffer is reused, so no allocation per file.
  std::optional<std::string> converted;
  if (!IsAscii(relative) && !(converted = kelpra::FsPath(relative))) return -1;
  std::string& joined = session->source_path;
  if (!JoinRelative(converted ? std::string_view(*converted) : std::string_view(relative),
                    &joined)) {
    return -1;
  }
  const size_t slash = joined.rfind('/');
  const std::string_view key =
      slash == std::string::npos ? std::string_view() : std::string_view(joined).substr(0, slash);
  const int parent = session->SourceDirectory(key);
  *name = joined.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  return parent;
}

// A regular file and, where expected has an identity, that very file.
bool IsExpectedSource(const struct stat& info, const SysFileInfo* expected) {
  if (!S_ISREG(info.st_mode)) return false;
  return expected == nullptr || (expected->known & KELPRA_INFO_ID) == 0 ||
         (static_cast<uint64_t>(info.st_dev) == expected->device &&
          static_cast<uint64_t>(info.st_ino) == expected->inode);
}

}  // namespace

extern "C" KELPRA_API int32_t sys_BeneathOpenSource(SysBeneath* session, const char* relative,
                                                    const SysFileInfo* expected) {
  if (session == nullptr) return -1;
  try {
    if (relative == nullptr) return -1;
    const char* name = nullptr;
    const int parent = SourceParent(session, relative, &name);
    if (parent < 0) return -1;
    // The file itself is not opened through a link either. O_NONBLOCK: a
    // pipe or device swapped in is refused below, never waited on. It
    // changes nothing for the regular file that passes.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    kelpra::UniqueFd file(openat(parent, name, flags));
    struct stat info {};
    if (!file.valid() || fstat(file.get(), &info) != 0 || !IsExpectedSource(info, expected)) {
      return -1;
    }
    return file.Release();
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t sys_BeneathCheckSource(SysBeneath* session, const char* relative,
                                                     const SysFileInfo* expected, uint64_t* size) {
  if (session == nullptr || relative == nullptr || size == nullptr) return 0;
  try {
    const char* name = nullptr;
    const int parent = SourceParent(session, relative, &name);
    struct stat info {};
    if (parent < 0 || fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !IsExpectedSource(info, expected)) {
      return 0;
    }
    *size = static_cast<uint64_t>(info.st_size);
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" KELPRA_API int64_t sys_ReadSource(int32_t source, void* data, size_t size) {
  for (;;) {
    const ssize_t got = read(source, data, size);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

extern "C" KELPRA_API void sys_CloseSource(int32_t source) {
  if (source >= 0) close(source);
}

extern "C" KELPRA_API void sys_BeneathClose(SysBeneath* session) { delete session; }

extern "C" KELPRA_API int32_t sys_BeneathReadLink(SysBeneath* session, const char* relative,
                                                  const SysFileInfo* expected, char* out,
                                                  int32_t size) {
  if (session == nullptr || out == nullptr || size <= 0) return -1;
  try {
    std::vector<std::string> parts;
    const int parent = session->ParentOf(relative, &parts);
    if (parent < 0) return -1;
    struct stat info {};
    if (fstatat(parent, parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(info.st_mode)) {
      return -1;
    }
    if (expected != nullptr && (expected->known & KELPRA_INFO_ID) != 0 &&
        (static_cast<uint64_t>(info.st_dev) != expected->device ||
         static_cast<uint64_t>(info.st_ino) != expected->inode)) {
      return -1;
    }
    std::string target(4096, '\0');
    const ssize_t length = readlinkat(parent, parts.back().c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size()) return -1;
    target.resize(static_cast<size_t>(length));
    const std::optional<std::string> gbk = kelpra::Utf8ToGbk(target);
    if (!gbk || gbk->size() > static_cast<size_t>(size)) return -1;
    std::memcpy(out, gbk->data(), gbk->size());
    return static_cast<int32_t>(gbk->size());
  } catch (...) {
    return -1;
  }
}

namespace kelpra {

int SessionRoot(const SysBeneath* session) { return session != nullptr ? session->root.get() : -1; }

std::optional<std::string> JoinedBelow(const char* relative) {
  std::optional<std::string> fs_relative = FsPath(relative);
  if (!fs_relative) return std::nullopt;
  std::string joined;
  if (!JoinRelative(*fs_relative, &joined)) return std::nullopt;
  return joined;
}

int OpenBelow(int root, const std::string& joined, int flags) {
  const int fd = OpenFileBeneath(root, joined, flags);
  if (fd != -2) return fd;
  std::vector<std::string> parts;
  SplitRelative(joined, &parts);
  const UniqueFd parent = Walk(root, parts, parts.size() - 1);
  if (!parent.valid()) return -1;
  return openat(parent.get(), parts.back().c_str(), flags, 0666);
}

}  // namespace kelpra
