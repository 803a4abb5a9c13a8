// The least a cleanup must do when it deletes oldest first across a tree,
// as the module does: walk the tree without following links (every
// directory kept open), list the regular files modified before EPOCH, sort
// them oldest first, then one unlinkat each in its open directory.
//   vornu_bench_floor --before EPOCH DIR
// Run with EPOCH the local midnight keep_days days ago, it deletes the set
// the module's keep_days rule deletes, so its whole run is the floor the
// module's cleanup is held to. Prints the counts and the walk and delete
// times (for a reader; bench/run_bench.py times the whole process).
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Candidate {
  int64_t mtime_ns;
  uint32_t dir;   // index into Walk::dirs
  uint32_t name;  // offset into Walk::names
};

struct Walk {
  int64_t before_ns = 0;
  std::vector<int> dirs;
  std::string names;
  std::vector<Candidate> list;
  long files = 0;
};

[[noreturn]] void Fail(const char* what, const char* name) {
  std::fprintf(stderr, "vornu_bench_floor: %s %s: %s\n", what, name, std::strerror(errno));
  std::exit(1);
}

void WalkDir(Walk& walk, int fd) {
  const auto index = static_cast<uint32_t>(walk.dirs.size());
  walk.dirs.push_back(fd);
  // fdopendir takes the descriptor it is given: hand it a copy, keep fd.
  const int listing = dup(fd);
  DIR* dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr) Fail("cannot list", "a directory");
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) Fail("cannot stat", name);
    if (S_ISDIR(st.st_mode)) {
      const int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) Fail("cannot open", name);
      WalkDir(walk, child);
    } else if (S_ISREG(st.st_mode)) {
      ++walk.files;
      const int64_t mtime_ns = st.st_mtim.tv_sec * INT64_C(1000000000) + st.st_mtim.tv_nsec;
      if (mtime_ns >= walk.before_ns) continue;
      walk.list.push_back({mtime_ns, index, static_cast<uint32_t>(walk.names.size())});
      walk.names.append(name, std::strlen(name) + 1);
    }
  }
  closedir(dir);
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[1], "--before") != 0) {
    std::fprintf(stderr, "usage: %s --before EPOCH DIR\n", argv[0]);
    return 2;
  }
  // Every directory stays open, as the module's deletion session keeps them.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  Walk walk;
  walk.before_ns = std::atoll(argv[2]) * INT64_C(1000000000);
  const auto start = std::chrono::steady_clock::now();
  const int top = open(argv[3], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) Fail("cannot open", argv[3]);
  WalkDir(walk, top);
  std::stable_sort(walk.list.begin(), walk.list.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime_ns < b.mtime_ns; });
  const double walked = Since(start);

  const auto deleting = std::chrono::steady_clock::now();
  for (const Candidate& item : walk.list) {
    const char* name = walk.names.c_str() + item.name;
    if (unlinkat(walk.dirs[item.dir], name, 0) != 0) Fail("cannot delete", name);
  }
  const double deleted = Since(deleting);
  for (const int fd : walk.dirs) close(fd);
  std::printf(
      "deleted %zu of %ld files in %zu directories, walk and sort %.3f s, unlinkat %.3f s\n",
      walk.list.size(), walk.files, walk.dirs.size(), walked, deleted);
  return 0;
}
