// The archive a restore reads, buffered by the module itself.
#include "archive_input.h"

#include <algorithm>
#include <cstring>

#include "kelpra.h"

namespace vornu {

// Serves the archive's bytes from a window, begin_ to end_, over the caller's buffer. Take refills
// it through Fill once it is used up; Read and ReadSome draw on Take, except that large remainders
// skip the buffer.
ArchiveInput::ArchiveInput(FILE* file, const CopyBuffer& buffer)
    : file_(file), data_(buffer.data()) {
  // Unbuffered, a read of the whole piece goes straight into data_.
  std::setvbuf(file_, nullptr, _IONBF, 0);
}

bool ArchiveInput::Fill() {
  begin_ = 0;
  end_ = std::fread(data_, 1, kCopyPieceSize, file_);
  return end_ > 0;
}

bool ArchiveInput::Read(void* out, size_t size) { return ReadSome(out, size) == size; }

size_t ArchiveInput::ReadSome(void* out, size_t size) {
  auto* to = static_cast<char*>(out);
  size_t done = 0;
  while (done < size) {
    // Buffered bytes precede the stream's position, so they go first: with 10 buffered and 3 MiB
    // asked, one pass copies 10, the next reads the rest directly.
    if (Buffered() == 0 && size - done >= kCopyPieceSize) {
      const size_t got = std::fread(to + done, 1, size - done, file_);
      done += got;
      if (got == 0) break;
      continue;
    }
    const std::string_view piece = Take(size - done);
    if (piece.empty()) break;
    std::memcpy(to + done, piece.data(), piece.size());
    done += piece.size();
  }
  return done;
}

std::string_view ArchiveInput::Take(uint64_t size) {
  // Zero size returns before Fill, which would overwrite the piece handed out last.
  if (size == 0 || (begin_ == end_ && !Fill())) return std::string_view();
  const size_t length = static_cast<size_t>(std::min<uint64_t>(size, end_ - begin_));
  const std::string_view piece(data_ + begin_, length);
  begin_ += length;
  return piece;
}

bool ArchiveInput::Seek(uint64_t offset) {
  // Emptied first, so even a failed seek leaves no stale bytes to take.
  begin_ = end_ = 0;
  return sys_SeekFile(file_, static_cast<int64_t>(offset), SEEK_SET) == 0;
}

}  // namespace vornu
