// Restoring the files of an archive on a job's pool.
#include "restore_pool.h"

#include <algorithm>
#include <utility>

#include "aligned_bytes.h"
#include "archive_copy.h"
#include "archive_extras.h"
#include "archive_input.h"

namespace vornu {

namespace {

// Below this size a restore takes milliseconds and stays on the job's
// thread: the pool was measured paying on archives far larger (W1, W2).
constexpr uint64_t kPoolFromBytes = uint64_t{8} << 20;
// Measured up to six threads on tmpfs and ext4, each gaining: the job's
// thread, which reads the archive and reports every file, is the bound.
constexpr uint32_t kMostThreads = 6;
// A batch of small files: one hand-over for this many files at most, or
// for one buffer of data.
constexpr size_t kBatchFiles = 64;
// Pieces in flight per helper: enough that the next large file is read
// while the one before it is still being written; never more than kMostPieces.
constexpr size_t kPiecesPerHelper = 8;
constexpr size_t kMostPieces = 32;

struct OutFileCloser {
  void operator()(SysOutFile* file) const { sys_OutClose(file); }
};
using UniqueOutFile = std::unique_ptr<SysOutFile, OutFileCloser>;

// A name as the most forgiving file system compares it: ASCII case folded,
// trailing dots and spaces of each part dropped, '/' between the parts.
std::string NameKey(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find_first_of("\\/", begin);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(begin, end - begin);
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
    if (!part.empty()) {
      if (!key.empty()) key += '/';
      for (const char c : part) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    begin = end + 1;
  }
  return key;
}

// One file being written on a helper: created on construction, fed in
// order, its outcome decided at the end as the job's own thread decides it.
class FileWriter {
 public:
  FileWriter(SysBeneath* session, const RestoreItem& item, bool set_owner)
      : item_(item),
        set_owner_(set_owner),
        verify_(item.extras && (item.extras->flags & kExtraChecksum) != 0),
        out_(sys_BeneathCreate(session, item.relative.c_str())) {
    sys_HashStart(&hash_);
    if (out_ == nullptr) {
      std::string shown = item.shown;
      refused_ = CrossesForeign(shown, shown.size() - item.relative.size())
                     ? FileOutcome::kUnsafe
                     : FileOutcome::kOpenFailed;
    }
  }

  void Write(const char* data, size_t size) {
    read_ += size;
    if (out_ == nullptr || !written_ || size == 0) return;
    if (sys_OutWrite(out_.get(), data, size) != 0) {
      written_ = false;
      return;
    }
    if (verify_) sys_HashAdd(&hash_, data, size);
  }

  FileOutcome End() {
    if (out_ == nullptr) return refused_;
    if (written_) ApplyFileInfo(out_.get(), item_.header, item_.extras, set_owner_);
    const bool closed = sys_OutClose(out_.release()) == 0;
    if (!written_ || !closed) return FileOutcome::kWriteFailed;
    if (read_ != item_.header.size()) return FileOutcome::kArchiveEnded;
    if (verify_ && sys_HashValue(&hash_) != item_.extras->checksum) return FileOutcome::kMismatch;
    return FileOutcome::kRestored;
  }

 private:
  const RestoreItem& item_;
  const bool set_owner_;
  const bool verify_;
  UniqueOutFile out_;
  FileOutcome refused_ = FileOutcome::kOpenFailed;
  SysHash hash_;
  bool written_ = true;
  uint64_t read_ = 0;
};

}  // namespace

SysFileInfo AppliedInfo(const EntryExtras& extras, bool set_owner) {
  SysFileInfo info = InfoOf(extras);
  if (!set_owner) info.mode &= ~uint32_t{06000};
  return info;
}

void ApplyFileInfo(SysOutFile* out, const BackFileHeader& header,
                   const std::optional<EntryExtras>& extras, bool set_owner) {
  if (extras) {
    const SysFileInfo info = AppliedInfo(*extras, set_owner);
    sys_OutSetInfo(out, &info, &header.last_access_time, set_owner ? 1 : 0);
  }
  if (!extras || (extras->flags & kExtraTime) == 0) {
    sys_OutSetTime(out, &header.creation_time, &header.last_access_time, &header.last_write_time);
  }
}

bool CrossesForeign(std::string& out, size_t target_length) {
  for (size_t i = target_length + 1; i <= out.size(); ++i) {
    if (i < out.size() && out[i] != KELPRA_PATH_SEP) continue;
    const char kept = out[i];
    out[i] = '\0';
    const uint32_t attributes = sys_GetFileAttribute(out.c_str());
    out[i] = kept;
    if ((attributes & (KELPRA_ATTR_REPARSE_POINT | KELPRA_ATTR_DEVICE)) != 0) return true;
  }
  return false;
}

int RestoreHelpers(uint64_t archive_bytes) {
  int automatic = 1;
  if (archive_bytes >= kPoolFromBytes) {
    automatic = static_cast<int>(std::min(sys_GetProcessorCount(), kMostThreads));
  }
  return JobThreads(automatic) - 1;
}

// The pieces of data in flight, each of kCopyPieceSize bytes: a bounded
// number, made as needed and handed round; Take waits while all are out.
class RestorePool::Buffers {
 public:
  explicit Buffers(size_t limit) : limit_(limit) {}

  char* Take() {
    std::unique_lock<std::mutex> hold(mutex_);
    returned_.wait(hold, [this] { return !free_.empty() || made_.size() < limit_; });
    if (!free_.empty()) {
      char* data = free_.back();
      free_.pop_back();
      return data;
    }
    // Not zeroed: a piece's pages are touched only as far as data fills it.
    kelpra::AlignedBytes piece = kelpra::NewAlignedBytes(kCopyPieceSize);
    if (piece == nullptr) throw std::bad_alloc();
    made_.push_back(std::move(piece));
    return made_.back().get();
  }

  void Give(char* data) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      free_.push_back(data);
    }
    returned_.notify_one();
  }

 private:
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<kelpra::AlignedBytes> made_;
  std::vector<char*> free_;
};

// The pieces of one large file, from the job's thread to its helper.
class RestorePool::Stream {
 public:
  struct Piece {
    char* data;
    size_t size;
  };

  void Push(Piece piece) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      pieces_.push_back(piece);
    }
    changed_.notify_one();
  }
  void Close() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closed_ = true;
    }
    changed_.notify_one();
  }
  // The next piece; false once closed and all taken.
  bool Pop(Piece* piece) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this] { return !pieces_.empty() || closed_; });
    if (pieces_.empty()) return false;
    *piece = pieces_.front();
    pieces_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> pieces_;
  bool closed_ = false;
};

struct RestorePool::Batch {
  char* data = nullptr;
  size_t used = 0;
  std::vector<std::pair<RestoreItem*, size_t>> files;  // each with its bytes, in order
};

RestorePool::RestorePool(int helpers, SysBeneath* session, bool set_owner)
    : session_(session),
      set_owner_(set_owner),
      buffers_(std::make_unique<Buffers>(
          std::min(kPiecesPerHelper * static_cast<size_t>(helpers) + 2, kMostPieces))),
      pool_(helpers, 2 * static_cast<size_t>(helpers)) {}

RestorePool::~RestorePool() = default;

bool RestorePool::Touches(std::string_view path) const {
  if (keys_.empty()) return false;
  const std::string key = NameKey(path);
  for (size_t end = key.find('/'); end != std::string::npos; end = key.find('/', end + 1)) {
    if (keys_.count(key.substr(0, end)) != 0) return true;
  }
  return keys_.count(key) != 0;
}

bool RestorePool::Add(const BackFileHeader& header, const std::optional<EntryExtras>& extras,
                      std::string relative, std::string shown, std::string_view path,
                      ArchiveInput& archive) {
  auto owned = std::make_unique<RestoreItem>();
  RestoreItem& item = *owned;
  item.header = header;
  item.extras = extras;
  item.relative = std::move(relative);
  item.shown = std::move(shown);
  item.key = NameKey(path);
  keys_.insert(item.key);
  items_.push_back(std::move(owned));
  const uint64_t size = header.size();
  if (size > kCopyPieceSize) {
    SubmitBatch();
    return AddStreamed(item, archive);
  }
  if (batch_ && (batch_->used + size > kCopyPieceSize || batch_->files.size() == kBatchFiles)) {
    SubmitBatch();
  }
  if (!batch_) {
    batch_ = std::make_unique<Batch>();
    batch_->data = buffers_->Take();
  }
  const size_t got = archive.ReadSome(batch_->data + batch_->used, static_cast<size_t>(size));
  batch_->used += got;
  batch_->files.emplace_back(&item, got);
  return got == size;
}

void RestorePool::SubmitBatch() {
  if (!batch_) return;
  const std::shared_ptr<Batch> batch(std::move(batch_));
  std::function<void()> task = [this, batch] { WriteBatch(*batch); };
  if (!pool_.Submit(task)) task();
}

void RestorePool::WriteBatch(Batch& batch) {
  size_t at = 0;
  for (const auto& [item, size] : batch.files) {
    FileWriter writer(session_, *item, set_owner_);
    writer.Write(batch.data + at, size);
    at += size;
    item->outcome.store(writer.End(), std::memory_order_release);
  }
  buffers_->Give(batch.data);
}

bool RestorePool::AddStreamed(RestoreItem& item, ArchiveInput& archive) {
  const auto stream = std::make_shared<Stream>();
  RestoreItem* const at = &item;
  std::function<void()> task = [this, at, stream] { WriteStreamed(*at, *stream); };
  if (!pool_.Submit(task)) {
    stream->Close();
    task();
    return false;
  }
  // The helper waits for the end of the stream, whatever happens here.
  struct Closer {
    Stream& stream;
    ~Closer() { stream.Close(); }
  } closer{*stream};
  uint64_t left = item.header.size();
  while (left > 0) {
    char* data = buffers_->Take();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kCopyPieceSize));
    const size_t got = archive.ReadSome(data, want);
    if (got == 0) {
      buffers_->Give(data);
      return false;
    }
    stream->Push({data, got});
    left -= got;
    if (got < want) return false;
  }
  return true;
}

void RestorePool::WriteStreamed(RestoreItem& item, Stream& stream) {
  FileWriter writer(session_, item, set_owner_);
  Stream::Piece piece{};
  while (stream.Pop(&piece)) {
    writer.Write(piece.data, piece.size);
    buffers_->Give(piece.data);
  }
  item.outcome.store(writer.End(), std::memory_order_release);
}

void RestorePool::Tell(const std::function<void(const RestoreItem&)>& tell, bool all) {
  if (all) {
    SubmitBatch();
    pool_.Wait();
  }
  while (!items_.empty()) {
    const RestoreItem& item = *items_.front();
    if (item.outcome.load(std::memory_order_acquire) == FileOutcome::kPending) break;
    tell(item);
    keys_.erase(keys_.find(item.key));
    items_.pop_front();
  }
}

}  // namespace vornu
