// Copying between two open streams inside the kernel (copy_file_range):
// the pages move without a trip through a user buffer.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "aligned_bytes.h"
#include "posix_internal.h"

namespace {

// One call moves at most this much, so a huge count never overflows the
// kernel's length type.
constexpr uint64_t kMaxPiece = uint64_t{1} << 30;

#if defined(__linux__)
// Moves count bytes from in_start of one descriptor to out_start of another
// inside the kernel; *done counts them. 1, 0 or -1 as sys_CopyFileData.
int32_t KernelCopy(int from, off_t in_start, int to, off_t out_start, uint64_t count,
                   uint64_t* done) {
  off_t in = in_start;
  off_t out = out_start;
  while (*done < count) {
    const size_t piece = static_cast<size_t>(std::min(count - *done, kMaxPiece));
    const ssize_t moved = copy_file_range(from, &in, to, &out, piece, 0);
    if (moved > 0) {
      *done += static_cast<uint64_t>(moved);
      continue;
    }
    // 0: the end of `from`, which the caller's read confirms. A full disk
    // is a failed write; anything else (no kernel copy for this pair, a
    // read error) is left to the caller's reads and writes to tell apart.
    return moved < 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) ? 0 : -1;
  }
  return 1;
}
#endif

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
  int32_t status = KernelCopy(fileno(from), in_start, fileno(to), out_start, count, &done);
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

namespace {

// Pieces of a buffered copy, hashed in order on a thread of their own while
// the next piece is read and written: the hash costs no time of the copy.
class PieceHasher {
 public:
  static constexpr size_t kSlots = 4;
  static constexpr size_t kSlotSize = size_t{1} << 20;

  explicit PieceHasher(SysHash* hash)
      : hash_(hash), memory_(kelpra::NewAlignedBytes(kSlots * kSlotSize)) {
    if (memory_ == nullptr) throw std::bad_alloc();
    thread_ = std::thread([this] { Run(); });
  }
  ~PieceHasher() { Finish(); }

  // The next slot to fill, once the hasher is done with it.
  char* Acquire() {
    std::unique_lock<std::mutex> hold(mutex_);
    wake_.wait(hold, [&] { return submitted_ - hashed_ < kSlots; });
    return Slot(submitted_);
  }
  // Hands the slot Acquire gave, filled with length bytes.
  void Submit(size_t length) {
    std::lock_guard<std::mutex> hold(mutex_);
    lengths_[submitted_ % kSlots] = length;
    ++submitted_;
    wake_.notify_all();
  }
  void Finish() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      finished_ = true;
      wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  char* Slot(uint64_t n) { return memory_.get() + (n % kSlots) * kSlotSize; }

  void Run() {
    for (;;) {
      size_t length = 0;
      char* slot = nullptr;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait(hold, [&] { return submitted_ > hashed_ || finished_; });
        if (submitted_ == hashed_) return;  // finished, all hashed
        slot = Slot(hashed_);
        length = lengths_[hashed_ % kSlots];
      }
      sys_HashAdd(hash_, slot, length);
      std::lock_guard<std::mutex> hold(mutex_);
      ++hashed_;
      wake_.notify_all();
    }
  }

  SysHash* const hash_;
  kelpra::AlignedBytes memory_;
  std::mutex mutex_;
  std::condition_variable wake_;
  size_t lengths_[kSlots] = {};
  uint64_t submitted_ = 0;
  uint64_t hashed_ = 0;
  bool finished_ = false;
  std::thread thread_;
};

// Writes all of length bytes at *at; false on a failed write.
bool WriteAll(int fd, const char* data, size_t length, off_t* at) {
  while (length > 0) {
    const ssize_t wrote = pwrite(fd, data, length, *at);
    if (wrote <= 0) return false;
    data += wrote;
    length -= static_cast<size_t>(wrote);
    *at += wrote;
  }
  return true;
}

// The copy of a hashed source: read into a slot, written out, hashed
// beside. 1 all copied, 0 a failed write, -1 the source ended early or
// could not be read (the caller finds out which).
int32_t CopyHashingSource(int from, off_t in, int to, off_t out, uint64_t count, SysHash* hash,
                          uint64_t* done) {
  PieceHasher hasher(hash);
  while (*done < count) {
    char* slot = hasher.Acquire();
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(count - *done, PieceHasher::kSlotSize));
    const ssize_t got = pread(from, slot, want, in);
    if (got <= 0) return -1;
    if (!WriteAll(to, slot, static_cast<size_t>(got), &out)) return 0;
    hasher.Submit(static_cast<size_t>(got));
    in += got;
    *done += static_cast<uint64_t>(got);
  }
  return 1;
}

}  // namespace

extern "C" KELPRA_API int32_t sys_CopyFileDataHashed(FILE* from, FILE* to, uint64_t count,
                                                     uint64_t* copied, SysHash* hash) {
  uint64_t done = 0;
  if (copied != nullptr) *copied = 0;
  if (from == nullptr || to == nullptr || hash == nullptr) return -1;
#if defined(__linux__)
  if (std::fflush(to) != 0) return 0;
  const off_t in_start = ftello(from);
  const off_t out_start = ftello(to);
  if (in_start < 0 || out_start < 0) return -1;
  int32_t status = 1;
  try {
    // A source is read once, into the pieces that are hashed: a second
    // read of it beside a kernel copy cost more than the copy saves.
    status = CopyHashingSource(fileno(from), in_start, fileno(to), out_start, count, hash, &done);
  } catch (...) {
    // No thread or buffer: nothing was copied; the caller copies by hand.
    if (done == 0) return -1;
    status = 0;
  }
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

extern "C" KELPRA_API int32_t sys_OutCopy(SysOutFile* file, FILE* from, uint64_t count,
                                          uint64_t* copied, SysHash* hash) {
  uint64_t done = 0;
  if (copied != nullptr) *copied = 0;
  if (file == nullptr || from == nullptr) return -1;
#if defined(__linux__)
  const off_t in_start = ftello(from);
  if (in_start < 0) return -1;
  int32_t status = -1;
  try {
    status = hash == nullptr
                 ? KernelCopy(fileno(from), in_start, file->fd.get(), file->size, count, &done)
                 : CopyHashingSource(fileno(from), in_start, file->fd.get(), file->size, count,
                                     hash, &done);
  } catch (...) {
    // No thread or buffer: nothing was copied; the caller copies by hand.
    if (done == 0) return -1;
    status = 0;
  }
  file->size += static_cast<off_t>(done);
  if (fseeko(from, in_start + static_cast<off_t>(done), SEEK_SET) != 0) status = 0;
  if (copied != nullptr) *copied = done;
  return status;
#else
  (void)count;
  (void)hash;
  return -1;
#endif
}
