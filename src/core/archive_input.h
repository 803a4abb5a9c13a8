// The archive a restore reads, in pieces of 1 MiB into a buffer of its
// own, so that the data of a small file is written straight from it.
#ifndef VORNU_CORE_ARCHIVE_INPUT_H_
#define VORNU_CORE_ARCHIVE_INPUT_H_

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "archive_copy.h"

namespace vornu {

class ArchiveInput {
 public:
  // Reads `file` from its start, before anything else has read it, into
  // the first kCopyPieceSize bytes of buffer (which must be valid): the
  // stream is set unbuffered. Both stay the caller's.
  ArchiveInput(FILE* file, const CopyBuffer& buffer);

  // Copies size bytes into out. False at the end of the archive or on a
  // failed read; what there was is taken either way.
  bool Read(void* out, size_t size);
  // Copies up to size bytes into out; fewer only at the end of the archive
  // or on a failed read. Past the buffer, a whole piece or more is read
  // straight into out.
  size_t ReadSome(void* out, size_t size);
  // Takes up to size bytes, reading the next piece when none is buffered:
  // a view into the buffer, valid until the next call. Empty at the end of
  // the archive or on a failed read.
  std::string_view Take(uint64_t size);
  // Bytes taken so far are read; how many more stand in the buffer.
  size_t Buffered() const { return end_ - begin_; }
  // The stream standing where the input does, for a copy past the buffer
  // (once Buffered() is 0); the copy leaves it where the next byte is.
  FILE* Stream() const { return file_; }
  // Moves to offset from the start of the archive. False on failure.
  bool Seek(uint64_t offset);

 private:
  bool Fill();

  FILE* file_;
  char* data_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace vornu

#endif  // VORNU_CORE_ARCHIVE_INPUT_H_
