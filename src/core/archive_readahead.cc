// Reading a backup's files ahead of its writer, on a pool's helpers.
#include "archive_readahead.h"

#include <algorithm>
#include <new>
#include <optional>

#include "archive_copy.h"
#include "archive_format.h"
#include "archive_paths.h"
#include "unique_file.h"

namespace vornu {

static_assert(ReadPiece::kHeaderRoom == sizeof(BackFileHeader), "room for one entry header");

namespace {

// Below this many files and bytes a backup stays on its own thread:
// starting helpers costs more than they spare.
constexpr size_t kPoolFromFiles = 64;
constexpr uint64_t kPoolFromBytes = uint64_t{64} << 20;
// Of large files one reader keeps the writer busy.
constexpr int kLargeFileThreads = 2;
// A slot keeps a buffer of up to this much for the next piece.
constexpr size_t kKeptBuffer = size_t{64} << 10;

// A small file goes out whole with its header, as on one thread.
bool IsSmallFile(uint64_t size) { return size <= kCopyPieceSize - sizeof(BackFileHeader); }

}  // namespace

// The base of "/etc" is "" and of "C:\\data" is "C:": their root stands for
// them.
BaseSession::BaseSession(const std::string& base)
    : session_(!base.empty() && base.back() != ':'
                   ? sys_BeneathOpenBase(base.c_str())
                   : sys_BeneathOpenBase((base + KELPRA_PATH_SEP).c_str())) {}

int BackupThreads(const BackFileList& list) {
  size_t files = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < list.size() && files < kPoolFromFiles; ++i) {
    if (!IsReadSource(list[i])) continue;
    ++files;
    bytes += list[i].size;
  }
  const int processors = static_cast<int>(sys_GetProcessorCount());
  if (files >= kPoolFromFiles) return std::clamp(processors, 1, kBackupMostThreads);
  if (bytes >= kPoolFromBytes) return std::clamp(processors, 1, kLargeFileThreads);
  return 1;
}

// The pieces of one reader: filled at `tail` by the reader, taken at
// `head` by the writer; a slot between them belongs to the writer. They
// hold at most kSlots pieces and, past the first, kRingBytes bytes. Each
// side wakes the other only when it waits (a wake-up per piece cost more
// than the reads): the reader once most of its slots are free again, so that
// it fills many at a time.
struct SourceReadAhead::Ring {
  std::mutex mutex;
  std::condition_variable filled;  // a piece published
  std::condition_variable room;    // slots given back, or closing
  ReadPiece slots[kSlots];
  uint64_t head = 0;
  uint64_t tail = 0;
  size_t bytes = 0;  // read into the slots between head and tail
  bool closing = false;
  bool writer_waits = false;
  bool reader_waits = false;

  // The next slot to fill, once one is free; null when closing.
  ReadPiece* Acquire() {
    std::unique_lock<std::mutex> hold(mutex);
    if (!closing && !HasRoom()) {
      reader_waits = true;
      room.wait(hold, [this] { return closing || HasRoom(); });
      reader_waits = false;
    }
    if (closing) return nullptr;
    ReadPiece& piece = slots[tail % kSlots];
    piece.size = 0;
    piece.state = ReadPiece::kData;
    piece.last = false;
    piece.total = piece.checksum = 0;
    return &piece;
  }

  bool HasRoom() const { return tail - head < kSlots && bytes < kRingBytes; }

  void Publish(size_t size) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> hold(mutex);
      ++tail;
      bytes += size;
      wake = writer_waits;
    }
    if (wake) filled.notify_one();
  }

  // The writer's next piece, once it is published.
  ReadPiece& Take() {
    std::unique_lock<std::mutex> hold(mutex);
    if (tail == head) {
      writer_waits = true;
      filled.wait(hold, [this] { return tail > head; });
      writer_waits = false;
    }
    return slots[head % kSlots];
  }

  void GiveBack(size_t size) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> hold(mutex);
      ++head;
      bytes -= size;
      wake = reader_waits && tail - head <= kSlots / 4 && bytes <= kRingBytes / 2;
    }
    if (wake) room.notify_one();
  }
};

SourceReadAhead::SourceReadAhead(const std::string& base, const BackFileList& list, IoPool& pool)
    : base_(base), list_(list), pool_(pool) {
  const int readers = pool.helpers();
  for (int r = 0; r < readers; ++r) rings_.push_back(std::make_unique<Ring>());
  try {
    // With helpers, Submit queues every task: one for each.
    for (int r = 0; r < readers; ++r) pool_.Submit([this, r] { Read(r); });
  } catch (...) {
    Close();  // the readers started must not outlive what they read into
    throw;
  }
}

SourceReadAhead::~SourceReadAhead() { Close(); }

void SourceReadAhead::Close() {
  for (const auto& ring : rings_) {
    {
      std::lock_guard<std::mutex> hold(ring->mutex);
      ring->closing = true;
    }
    ring->room.notify_all();
  }
  pool_.Wait();
}

ReadPiece& SourceReadAhead::Next() {
  piece_out_ = true;
  return rings_[file_ % rings_.size()]->Take();
}

void SourceReadAhead::Done() {
  if (!piece_out_) return;
  piece_out_ = false;
  Ring& ring = *rings_[file_ % rings_.size()];
  ReadPiece& piece = ring.slots[ring.head % kSlots];
  if (piece.last) ++file_;
  const size_t size = piece.size;
  // Only small buffers are kept in every slot: what a reader holds stays
  // near kRingBytes.
  if (piece.capacity > ReadPiece::kHeaderRoom + kKeptBuffer) {
    piece.buffer.reset();
    piece.capacity = 0;
  }
  ring.GiveBack(size);
}

void SourceReadAhead::Read(int reader) {
  Ring& ring = *rings_[static_cast<size_t>(reader)];
  // A task must not throw, and the writer waits for a piece of every file:
  // without memory for a session or a path, the files come unopened.
  std::optional<BaseSession> session;
  try {
    session.emplace(base_);
  } catch (const std::bad_alloc&) {
  }
  const size_t readers = rings_.size();
  std::string full;
  size_t file = 0;
  for (size_t i = 0; i < list_.size(); ++i) {
    const BackFile& item = list_[i];
    if (!IsReadSource(item)) continue;
    if (file++ % readers != static_cast<size_t>(reader)) continue;
    const char* relative = nullptr;
    try {
      full.assign(base_);
      AppendNative(full, list_.path(item));
      relative = full.c_str() + base_.size();
    } catch (const std::bad_alloc&) {
    }
    if (!ReadFile(ring, session ? session->get() : nullptr, item, relative)) return;
  }
}

bool SourceReadAhead::ReadFile(Ring& ring, SysBeneath* session, const BackFile& item,
                               const char* relative) {
  ReadPiece* piece = ring.Acquire();
  if (piece == nullptr) return false;
  const SysFileInfo info = item.Info();
  const UniqueSource source(sys_BeneathOpenSource(session, relative, &info));
  if (!source.valid()) {
    piece->state = ReadPiece::kNotOpened;
    piece->last = true;
    ring.Publish(0);
    return true;
  }
  const bool small = IsSmallFile(item.size);
  SysHash hash;
  sys_HashStart(&hash);
  uint64_t total = 0;
  for (;;) {
    const size_t want =
        small ? static_cast<size_t>(item.size)
              : static_cast<size_t>(std::min<uint64_t>(item.size - total, kHashedPieceSize));
    if (!Fit(*piece, want)) {
      piece->state = ReadPiece::kNoMemory;
      piece->last = true;
      ring.Publish(0);
      return true;
    }
    // A short read is a file that shrank since it was found: its last piece.
    const size_t got = ReadSourceFully(source.get(), piece->data(), want);
    sys_HashAdd(&hash, piece->data(), got);
    total += got;
    piece->size = got;
    const bool last = small || got < want || total == item.size;
    piece->last = last;
    if (last) {
      piece->total = total;
      piece->checksum = sys_HashValue(&hash);
    }
    ring.Publish(got);  // the piece is the writer's from here
    if (last) return true;
    piece = ring.Acquire();
    if (piece == nullptr) return false;
  }
}

bool SourceReadAhead::Fit(ReadPiece& piece, size_t size) {
  const size_t need = ReadPiece::kHeaderRoom + size;
  if (piece.capacity >= need) return true;
  piece.buffer = kelpra::NewAlignedBytes(need);
  piece.capacity = piece.buffer != nullptr ? need : 0;
  return piece.buffer != nullptr;
}

}  // namespace vornu
