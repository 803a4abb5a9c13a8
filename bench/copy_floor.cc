// The least a backup of large files must do on one core: read each regular
// file of DIR (in name order) in 256 KiB pieces, add each piece to an XXH64
// checksum, write it to OUT. No headers, no messages, no checks.
//   vornu_bench_copy_floor DIR OUT
// Next to `dd` of the same bytes it shows what the content checksum costs
// (bench/run_bench.py runs it beside the W2 backup); prints the checksums.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

constexpr size_t kPiece = size_t{256} << 10;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t wrote = write(fd, data, size);
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR OUT\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<std::string> names;
  if (DIR* listing = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      if (entry->d_type == DT_REG) names.emplace_back(entry->d_name);
    }
    closedir(listing);
  }
  std::sort(names.begin(), names.end());
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return 1;
  // On a cache line, as the module's buffers are: off one, the kernel's
  // copies take markedly longer on some machines.
  constexpr std::align_val_t kAlignment{64};
  struct AlignedDelete {
    void operator()(char* data) const { ::operator delete[](data, kAlignment); }
  };
  std::unique_ptr<char[], AlignedDelete> buffer(
      static_cast<char*>(::operator new[](kPiece, kAlignment)));
  for (const std::string& name : names) {
    const int in = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return 1;
    XXH64_state_t state;
    XXH64_reset(&state, 0);
    for (;;) {
      const ssize_t got = read(in, buffer.get(), kPiece);
      if (got < 0) return 1;
      if (got == 0) break;
      XXH64_update(&state, buffer.get(), static_cast<size_t>(got));
      if (!WriteAll(out, buffer.get(), static_cast<size_t>(got))) return 1;
    }
    close(in);
    std::printf("%016llx %s\n", static_cast<unsigned long long>(XXH64_digest(&state)),
                name.c_str());
  }
  return close(out) == 0 ? 0 : 1;
}
