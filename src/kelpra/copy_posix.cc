// Copying between two open streams inside the kernel (copy_file_range):
// the pages move without a trip through a user buffer.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "posix_internal.h"

namespace {

// One call moves at most this much, so a huge count never overflows the
// kernel's length type.
constexpr uint64_t kMaxPiece = uint64_t{1} << 30;

}  // namespace

extern "C" KELPRA_API int32_t sys_CopyFileData(FILE* from, FILE* to, uint64_t count,
                                               uint64_t* copied) {
  uint64_t done = 0;
  if (copied != nullptr) *copied = 0;
  if (from == nullptr || to == nullptr) return -1;
#if defined(__linux__)
  // Explicit offsets from the streams' own positions: bytes the streams
  // buffer are written out (to) or given back (from) first.
  if (std::fflush(to) != 0) return 0;
  const off_t in_start = ftello(from);
  const off_t out_start = ftello(to);
  if (in_start < 0 || out_start < 0) return -1;
  off_t in = in_start;
  off_t out = out_start;
  int32_t status = 1;
  while (done < count) {
    const size_t piece = static_cast<size_t>(std::min(count - done, kMaxPiece));
    const ssize_t moved = copy_file_range(fileno(from), &in, fileno(to), &out, piece, 0);
    if (moved > 0) {
      done += static_cast<uint64_t>(moved);
      continue;
    }
    // 0: the end of `from`, which the caller's read confirms. A full disk
    // is a failed write; anything else (no kernel copy for this pair, a
    // read error) is left to the caller's reads and writes to tell apart.
    status = moved < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) ? 0 : -1;
    break;
  }
  // Both streams are set after what was copied, so that a caller that
  // rewinds on failure or reads on finds them where the bytes end.
  if (fseeko(from, in_start + static_cast<off_t>(done), SEEK_SET) != 0 ||
      fseeko(to, out_start + static_cast<off_t>(done), SEEK_SET) != 0) {
    status = 0;
  }
  if (copied != nullptr) *copied = done;
  return status;
#else
  (void)count;
  return -1;
#endif
}
