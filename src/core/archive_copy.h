// Copying a counted block between two open binary streams.
#ifndef VORNU_CORE_ARCHIVE_COPY_H_
#define VORNU_CORE_ARCHIVE_COPY_H_

#include <cstdint>
#include <cstdio>
#include <memory>

#include "aligned_bytes.h"
#include "kelpra.h"

namespace vornu {

// The size of a job's copy buffer.
inline constexpr size_t kCopyBufferSize = 10240000;
// Reads and writes go in pieces of at most this many bytes: a piece small
// enough to stay in the processor's cache between its read and its write
// copies about twice as fast as one of the whole buffer.
inline constexpr size_t kCopyPieceSize = 1 << 20;
// A hashed copy goes in pieces that stay in the processor's own cache from
// their read through the hash to their write.
inline constexpr size_t kHashedPieceSize = size_t{256} << 10;

// The copy buffer of one job, obtained once and handed to every copy. Its
// pages are touched only as far as the largest file needs.
class CopyBuffer {
 public:
  // Obtains the buffer; on failure writes the trace line and stays empty.
  CopyBuffer();
  bool valid() const { return data_ != nullptr; }
  char* data() const { return data_.get(); }

 private:
  kelpra::AlignedBytes data_;
};

struct CopyResult {
  bool written = true;  // every byte read was written
  uint64_t read = 0;    // bytes read from `from`
};

// A content checksum taken while copying, of the bytes read from the source.
struct CopyHash {
  SysHash* hash = nullptr;
};

// Copies count bytes from the current position of `from` to the current
// position of `to`. Stops early at the end of `from` (or a read error);
// false when the buffer is missing or a write fell short. `result`, when
// given, tells which happened. With hash.hash set, every byte copied is
// added to it; a copy of one piece or less then goes through the buffer.
bool FileCopyEx(uint64_t count, FILE* from, FILE* to, const CopyBuffer& buffer,
                CopyResult* result = nullptr, CopyHash hash = {});

// Reads up to size bytes of a descriptor of sys_BeneathOpenSource into
// data; fewer only at its end or on a failed read.
size_t ReadSourceFully(int32_t source, char* data, size_t size);

// Copies count bytes of source to the current position of `to` through
// the buffer, adding each piece to hash right after its read, while it is
// still in the processor's cache: the bytes hashed are the bytes written.
// Stops early at the end of source or a failed read (result.read tells).
CopyResult CopySourceHashed(int32_t source, uint64_t count, FILE* to, const CopyBuffer& buffer,
                            SysHash* hash);

class ArchiveInput;

// Appends count bytes of the archive to a file being restored, straight
// from the archive's buffer, and past it inside the kernel where the pair
// of files allows it; with hash set, every byte read is added to it. Stops
// early at the end of the archive (or a read error); false when a write
// fell short. `result`, when given, tells which happened.
bool RestoreCopy(uint64_t count, ArchiveInput& from, SysOutFile* to, CopyResult* result,
                 SysHash* hash);

}  // namespace vornu

#endif  // VORNU_CORE_ARCHIVE_COPY_H_
