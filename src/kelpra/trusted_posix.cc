// Paths given by rules, opened from the file-system root one component at a
// time. A link on the way is followed only when the link and the directory
// that holds it belong to root or to this process's user: anyone else who
// controls either could point the walk anywhere.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <string_view>

#include "posix_internal.h"

namespace kelpra {

namespace {

// The kernel's own bound on links followed in one lookup.
constexpr int kMaxLinks = 40;

bool Trusted(uid_t owner) { return owner == 0 || owner == geteuid(); }

void PushComponents(std::string_view path, std::deque<std::string>* parts) {
  std::deque<std::string> found;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end > begin) found.emplace_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  parts->insert(parts->begin(), found.begin(), found.end());
}

std::string Joined(const std::string& shown, const std::string& part) {
  if (shown.empty() || shown.back() == '/') return shown + part;
  return shown + '/' + part;
}

}  // namespace

UniqueFd OpenTrustedDir(const std::string& path, bool follow_last, TrustedRefusal* refusal) {
  if (path.empty()) return UniqueFd();
  const bool absolute = path.front() == '/';
  UniqueFd dir(open(absolute ? "/" : ".", kDirFlags));
  std::string shown = absolute ? "/" : "";
  std::deque<std::string> parts;
  PushComponents(path, &parts);
  int links = 0;
  while (dir.valid() && !parts.empty()) {
    const std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == ".") continue;
    const std::string here = Joined(shown, part);
    struct stat info {};
    if (fstatat(dir.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return UniqueFd();
    if (S_ISLNK(info.st_mode)) {
      struct stat holder {};
      const bool last = parts.empty();
      if (fstat(dir.get(), &holder) != 0 || !Trusted(info.st_uid) || !Trusted(holder.st_uid) ||
          (last && !follow_last) || ++links > kMaxLinks) {
        if (refusal != nullptr) *refusal = TrustedRefusal{true, here};
        return UniqueFd();
      }
      std::string target(static_cast<size_t>(info.st_size) + 1, '\0');
      const ssize_t length = readlinkat(dir.get(), part.c_str(), target.data(), target.size());
      // A link rewritten since the lstat (now longer) is not the one judged.
      if (length <= 0 || static_cast<size_t>(length) >= target.size()) return UniqueFd();
      target.resize(static_cast<size_t>(length));
      if (target.front() == '/') {
        dir = UniqueFd(open("/", kDirFlags));
        shown = "/";
      }
      PushComponents(target, &parts);
      continue;
    }
    // O_NOFOLLOW: an entry swapped for a link since the lstat fails here.
    dir = UniqueFd(openat(dir.get(), part.c_str(), kDirFlags));
    shown = here;
  }
  return dir;
}

}  // namespace kelpra

extern "C" KELPRA_API int32_t sys_CheckPath(const char* path, int32_t follow_last, char* component,
                                            int32_t size) {
  try {
    const std::optional<std::string> fs_path = kelpra::FsPath(path);
    if (!fs_path) return KELPRA_PATH_MISSING;
    kelpra::TrustedRefusal refusal;
    const kelpra::UniqueFd dir = kelpra::OpenTrustedDir(*fs_path, follow_last != 0, &refusal);
    if (dir.valid()) return KELPRA_PATH_OK;
    if (!refusal.unsafe) return KELPRA_PATH_MISSING;
    if (component != nullptr && size > 0) {
      const std::optional<std::string> gbk = kelpra::Utf8ToGbk(refusal.component);
      if (!gbk || !kelpra::CopyOut(*gbk, component, size)) component[0] = '\0';
    }
    return KELPRA_PATH_UNSAFE;
  } catch (...) {
    return KELPRA_PATH_MISSING;
  }
}
