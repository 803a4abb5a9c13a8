// Builds the benchmark tree: DIRS directories of FILES files each, below
// ROOT, modification times spread evenly over the last 60 days (the same
// tree on every call), one small file each. Usage:
//   vornu_bench_tree ROOT [DIRS [FILES]]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [DIRS [FILES]]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const int dirs = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int files = argc > 3 ? std::atoi(argv[3]) : 100;
  if (mkdir(root.c_str(), 0755) != 0) {
    std::perror(root.c_str());
    return 1;
  }
  const time_t now = time(nullptr);
  const long span = 60L * 86400;
  long n = 0;
  const long total = static_cast<long>(dirs) * files;
  for (int d = 0; d < dirs; ++d) {
    char dir[64];
    std::snprintf(dir, sizeof dir, "/d%04d", d);
    const std::string dir_path = root + dir;
    if (mkdir(dir_path.c_str(), 0755) != 0) return 1;
    for (int f = 0; f < files; ++f, ++n) {
      char name[64];
      std::snprintf(name, sizeof name, "/f%05d.log", f);
      const std::string path = dir_path + name;
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || write(fd, "vornu bench\n", 12) != 12) return 1;
      // File n of the tree is n / total of 60 days old: spread evenly.
      const time_t when = now - 3600 - (span * ((n * 7919) % total)) / total;
      const timespec times[2] = {{when, 0}, {when, 0}};
      futimens(fd, times);
      close(fd);
    }
  }
  return 0;
}
