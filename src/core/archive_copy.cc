// Copying a counted block between two open binary streams.
#include "archive_copy.h"

#include <algorithm>
#include <new>

#include "archive_input.h"
#include "kelpra.h"
#include "trace.h"

namespace vornu {

namespace {

// Copies up to remaining bytes of `from` through the buffer, piece by
// piece, each handed to write and added to hash (may be null). Stops at
// the end of `from` or a read error; false (outcome.written cleared) when
// a write failed.
template <typename Write>
bool CopyThroughBuffer(uint64_t remaining, FILE* from, const CopyBuffer& buffer,
                       CopyResult& outcome, SysHash* hash, Write write) {
  while (remaining > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(remaining, kCopyPieceSize));
    const size_t got = std::fread(buffer.data(), 1, piece, from);
    remaining -= got;
    outcome.read += got;
    if (got > 0 && !write(buffer.data(), got)) {
      outcome.written = false;
      return false;
    }
    sys_HashAdd(hash, buffer.data(), got);
    if (got < piece) break;  // end of the file (or a read error)
  }
  return true;
}

}  // namespace

CopyBuffer::CopyBuffer() : data_(kelpra::NewAlignedBytes(kCopyBufferSize)) {
  if (data_ == nullptr) VORNU_TRACE_ERROR(kSourceBackup, "FileCopyEx", "malloc memory error");
}

bool FileCopyEx(uint64_t count, FILE* from, FILE* to, const CopyBuffer& buffer, CopyResult* result,
                CopyHash hash) {
  CopyResult local;
  CopyResult& outcome = result != nullptr ? *result : local;
  outcome = CopyResult{};
  if (!buffer.valid()) {
    outcome.written = false;
    return false;
  }
  // The kernel moves the pages where the pair of files allows it; what it
  // leaves (another kind of file, a read error, an early end) goes through
  // the buffer, whose reads and writes tell which it was.
  uint64_t moved = 0;
  int32_t kernel = -1;
  if (hash.hash == nullptr) {
    kernel = sys_CopyFileData(from, to, count, &moved);
  } else if (count > kCopyPieceSize) {
    // Hashed beside the copy, on a thread of kelpra's.
    kernel = sys_CopyFileDataHashed(from, to, count, &moved, hash.hash);
  }
  outcome.read = moved;
  if (kernel == 0) {
    outcome.written = false;
    return false;
  }
  const uint64_t remaining = kernel == 1 ? 0 : count - moved;
  return CopyThroughBuffer(
      remaining, from, buffer, outcome, hash.hash,
      [to](const char* data, size_t size) { return sys_WriteFile(to, data, size) == 0; });
}

bool RestoreCopy(uint64_t count, ArchiveInput& from, SysOutFile* to, CopyResult* result,
                 SysHash* hash) {
  CopyResult local;
  CopyResult& outcome = result != nullptr ? *result : local;
  outcome = CopyResult{};
  bool kernel_tried = false;
  while (outcome.read < count) {
    const uint64_t remaining = count - outcome.read;
    // Past the buffer, more than a piece goes inside the kernel where the
    // pair of files allows it; for a few KiB that costs more than it spares.
    if (from.Buffered() == 0 && remaining > kCopyPieceSize && !kernel_tried) {
      kernel_tried = true;
      uint64_t moved = 0;
      const int32_t kernel = sys_OutCopy(to, from.Stream(), remaining, &moved, hash);
      outcome.read += moved;
      if (kernel == 0) {
        outcome.written = false;
        return false;
      }
      if (kernel == 1) break;
      continue;
    }
    const std::string_view piece = from.Take(remaining);
    if (piece.empty()) break;  // the end of the archive (or a read error)
    outcome.read += piece.size();
    if (sys_OutWrite(to, piece.data(), piece.size()) != 0) {
      outcome.written = false;
      return false;
    }
    sys_HashAdd(hash, piece.data(), piece.size());
  }
  return true;
}

size_t ReadSourceFully(int32_t source, char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const int64_t got = sys_ReadSource(source, data + done, size - done);
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

CopyResult CopySourceHashed(int32_t source, uint64_t count, FILE* to, const CopyBuffer& buffer,
                            SysHash* hash) {
  CopyResult outcome;
  if (!buffer.valid()) {
    outcome.written = false;
    return outcome;
  }
  while (outcome.read < count) {
    const size_t piece =
        static_cast<size_t>(std::min<uint64_t>(count - outcome.read, kHashedPieceSize));
    const size_t got = ReadSourceFully(source, buffer.data(), piece);
    if (got == 0) break;  // an early end or a failed read
    outcome.read += got;
    sys_HashAdd(hash, buffer.data(), got);
    if (sys_WriteFile(to, buffer.data(), got) != 0) {
      outcome.written = false;
      break;
    }
    if (got < piece) break;
  }
  return outcome;
}

}  // namespace vornu
