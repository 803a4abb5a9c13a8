// Builds the benchmark workloads, the same bytes, names and ages on every
// call (fixed seed; ages count back from now, or from EPOCH given as
// `vornu_bench_tree --now EPOCH KIND ...`: bench/run_bench.py fixes it for a
// whole run, so every tree it makes has the same times and every side of a
// cleanup meets the same set):
//   vornu_bench_tree w1 ROOT      100,000 files of 0-16 KiB in 1,000 leaf
//                                 directories (10 x 10 x 10, files 4 deep),
//                                 ages spread over 60 days
//   vornu_bench_tree w2 ROOT      20 files of 50 MiB
//   vornu_bench_tree w3 ROOT      20,000 files in one directory:
//                                 app-YYYYMMDD-N.log, xN.tmp, keepN.dat
//   vornu_bench_tree fill ROOT N  N files of 16 KiB in directories of 100,
//                                 ages spread over 60 days
//   vornu_bench_tree empty ROOT N N empty files in directories of 1,000
//   vornu_bench_tree scale ROOT N N files of 0-4 KiB in leaf directories of
//                                 100, 100 leaves to a parent (1,000,000
//                                 files: 10,100 directories), ages spread
//                                 over 60 days
// Access and modification times are set alike (tmpreaper goes by atime).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr long kDay = 86400;
constexpr long kSpan = 60 * kDay;

std::mt19937_64 g_rng(20240610);
std::vector<char> g_bytes;
time_t g_now = time(nullptr);

void MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// size bytes of the fixed pattern, both file times age seconds ago.
void MakeFile(const std::string& path, size_t size, long age) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  size_t done = 0;
  while (done < size) {
    const size_t chunk = std::min(size - done, g_bytes.size());
    const ssize_t written = write(fd, g_bytes.data(), chunk);
    if (written <= 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    done += static_cast<size_t>(written);
  }
  const time_t when = g_now - age;
  const timespec times[2] = {{when, 0}, {when, 0}};
  futimens(fd, times);
  close(fd);
}

long RandomAge() { return 3600 + static_cast<long>(g_rng() % (kSpan - 3600)); }

void W1(const std::string& root) {
  MakeDir(root);
  for (int a = 0; a < 10; ++a) {
    const std::string da = root + "/t" + std::to_string(a);
    MakeDir(da);
    for (int b = 0; b < 10; ++b) {
      const std::string db = da + "/s" + std::to_string(b);
      MakeDir(db);
      for (int c = 0; c < 10; ++c) {
        const std::string dc = db + "/d" + std::to_string(c);
        MakeDir(dc);
        for (int f = 0; f < 100; ++f) {
          char name[32];
          std::snprintf(name, sizeof name, "/f%03d.dat", f);
          MakeFile(dc + name, g_rng() % (16 * 1024 + 1), RandomAge());
        }
      }
    }
  }
}

void W2(const std::string& root) {
  MakeDir(root);
  for (int f = 0; f < 20; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/big%02d.bin", f);
    MakeFile(root + name, 50L << 20, RandomAge());
  }
}

void W3(const std::string& root) {
  MakeDir(root);
  for (int i = 0; i < 20000; ++i) {
    const long age = RandomAge();
    char name[64];
    if (i % 3 == 0) {
      const time_t when = g_now - age;
      tm local{};
      localtime_r(&when, &local);
      std::snprintf(name, sizeof name, "/app-%04d%02d%02d-%05d.log", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, i);
    } else if (i % 3 == 1) {
      std::snprintf(name, sizeof name, "/x%05d.tmp", i);
    } else {
      std::snprintf(name, sizeof name, "/keep%05d.dat", i);
    }
    MakeFile(root + name, g_rng() % 4097, age);
  }
}

void Fill(const std::string& root, long count, size_t size, long per_dir) {
  MakeDir(root);
  std::string dir;
  for (long i = 0; i < count; ++i) {
    if (i % per_dir == 0) {
      dir = root + "/d" + std::to_string(i / per_dir);
      MakeDir(dir);
    }
    MakeFile(dir + "/f" + std::to_string(i), size, size == 0 ? kDay : RandomAge());
  }
}

// The same shape at every count, so that a cost per file compares across counts.
void Scale(const std::string& root, long count) {
  constexpr long kPerLeaf = 100;
  constexpr long kLeavesPerParent = 100;
  MakeDir(root);
  std::string parent;
  std::string leaf;
  for (long i = 0; i < count; ++i) {
    const long leaf_no = i / kPerLeaf;
    if (i % (kPerLeaf * kLeavesPerParent) == 0) {
      parent = root + "/p" + std::to_string(leaf_no / kLeavesPerParent);
      MakeDir(parent);
    }
    if (i % kPerLeaf == 0) {
      leaf = parent + "/l" + std::to_string(leaf_no % kLeavesPerParent);
      MakeDir(leaf);
    }
    MakeFile(leaf + "/f" + std::to_string(i % kPerLeaf), g_rng() % 4097, RandomAge());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* const program = argv[0];
  if (argc > 2 && std::strcmp(argv[1], "--now") == 0) {
    g_now = static_cast<time_t>(std::atoll(argv[2]));
    argc -= 2;
    argv += 2;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s [--now EPOCH] w1|w2|w3|fill|empty|scale ROOT [COUNT]\n",
                 program);
    return 2;
  }
  g_bytes.resize(1 << 20);
  std::mt19937_64 bytes(7);
  for (char& c : g_bytes) c = static_cast<char>(bytes());
  const std::string kind = argv[1];
  const std::string root = argv[2];
  const long count = argc > 3 ? std::atol(argv[3]) : 0;
  if (kind == "w1") {
    W1(root);
  } else if (kind == "w2") {
    W2(root);
  } else if (kind == "w3") {
    W3(root);
  } else if (kind == "fill" && count > 0) {
    Fill(root, count, 16 * 1024, 100);
  } else if (kind == "empty" && count > 0) {
    Fill(root, count, 0, 1000);
  } else if (kind == "scale" && count > 0) {
    Scale(root, count);
  } else {
    std::fprintf(stderr, "unknown workload %s\n", kind.c_str());
    return 2;
  }
  return 0;
}
