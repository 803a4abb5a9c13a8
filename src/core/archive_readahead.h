// Reading a backup's files ahead of its writer, on a pool's helpers.
#ifndef VORNU_CORE_ARCHIVE_READAHEAD_H_
#define VORNU_CORE_ARCHIVE_READAHEAD_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aligned_bytes.h"
#include "archive_list.h"
#include "io_pool.h"
#include "kelpra.h"

namespace vornu {

// A session below a backup's base directory, closed on scope exit. Use it
// from one thread at a time.
class BaseSession {
 public:
  explicit BaseSession(const std::string& base);
  ~BaseSession() { sys_BeneathClose(session_); }
  BaseSession(const BaseSession&) = delete;
  BaseSession& operator=(const BaseSession&) = delete;
  SysBeneath* get() const { return session_; }

 private:
  SysBeneath* session_;
};

// The regular files of a gathered list (no directory, no link), in archive
// order: the ones a backup reads.
inline bool IsReadSource(const BackFile& item) { return !item.is_directory() && !item.is_link(); }

// Readers beyond four only hold buffers: four keep one writer busy.
inline constexpr int kBackupMostThreads = 5;

// How many threads a backup of list is worth: one for a tiny list, else as
// many as the process may run on, up to what a writer can take in.
int BackupThreads(const BackFileList& list);

// One piece of a file read ahead: bytes read, and after the last piece of a
// file what was read of it in all.
struct ReadPiece {
  enum State : uint8_t { kData, kNotOpened, kNoMemory };

  // kHeaderRoom bytes of room (for the entry's header, so that a small file
  // goes out in one write), then `size` bytes read.
  static constexpr size_t kHeaderRoom = 320;
  static_assert(kHeaderRoom % static_cast<size_t>(kelpra::kBufferAlignment) == 0);
  kelpra::AlignedBytes buffer;  // of `capacity` bytes; data() on a cache line too
  size_t capacity = 0;
  size_t size = 0;
  State state = kData;
  bool last = false;
  uint64_t total = 0;     // with last: bytes read of the file
  uint64_t checksum = 0;  // with last: the content checksum of those bytes

  char* start() { return buffer.get(); }
  char* data() { return buffer.get() + kHeaderRoom; }
};

// Opens, reads and hashes the backup's files on the helpers of a pool, each
// helper every n-th file, into a few pieces of its own (at most kSlots and
// about kRingBytes; a small file whole, a large one in pieces of
// kHashedPieceSize), ahead of
// the writer, who takes them in archive order. Each file is opened as the
// one-thread path opens it (beneath the base, no link followed at any
// level, no wait on a pipe, the identity gathering saw); a file that
// cannot be opened comes as one piece of kNotOpened. Nothing is reported
// from a helper: the writer reports every item in order.
//
// The writer's thread constructs it, calls Next and Done, and destroys it;
// the destructor stops the helpers and waits until they have ended.
class SourceReadAhead {
 public:
  static constexpr size_t kSlots = 64;
  static constexpr size_t kRingBytes = size_t{1} << 20;

  // Starts pool.helpers() readers (the pool must have no other work).
  SourceReadAhead(const std::string& base, const BackFileList& list, IoPool& pool);
  ~SourceReadAhead();
  SourceReadAhead(const SourceReadAhead&) = delete;
  SourceReadAhead& operator=(const SourceReadAhead&) = delete;

  // The next piece in archive order, waiting until it has been read; each
  // piece is given back with Done before the next is asked for.
  ReadPiece& Next();
  void Done();

 private:
  struct Ring;

  // Stops the readers and waits until they have ended.
  void Close();
  // Reader `reader` of n reads every n-th file, until the end or a close.
  void Read(int reader);
  // False once closing.
  bool ReadFile(Ring& ring, SysBeneath* session, const BackFile& item, const char* relative);
  // Room in piece for size bytes after its header room; false without memory.
  static bool Fit(ReadPiece& piece, size_t size);

  const std::string& base_;
  const BackFileList& list_;
  IoPool& pool_;
  std::vector<std::unique_ptr<Ring>> rings_;
  uint64_t file_ = 0;  // the writer's file, counted in archive order
  bool piece_out_ = false;
};

}  // namespace vornu

#endif  // VORNU_CORE_ARCHIVE_READAHEAD_H_
