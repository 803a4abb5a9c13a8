// Writing a backup archive.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "archive.h"
#include "archive_copy.h"
#include "archive_extras.h"
#include "archive_paths.h"
#include "archive_readahead.h"
#include "io_pool.h"
#include "manager.h"
#include "messages.h"
#include "report_msg.h"
#include "trace.h"

namespace vornu {

namespace {

// The longest link target text stored (PATH_MAX on Linux).
constexpr int32_t kMaxLinkTarget = 4096;

// The pieces of one file read ahead, taken in turn; what its entry leaves
// is taken on scope exit, so that the next file starts at its own.
class AheadFile {
 public:
  explicit AheadFile(SourceReadAhead* ahead) : ahead_(ahead) {}
  ~AheadFile() {
    if (ahead_ == nullptr) return;
    while (!ended_) Next();
    ahead_->Done();
  }
  AheadFile(const AheadFile&) = delete;
  AheadFile& operator=(const AheadFile&) = delete;
  bool active() const { return ahead_ != nullptr; }

  // The file's next piece; the one before is given back.
  ReadPiece& Next() {
    if (piece_ != nullptr) ahead_->Done();
    piece_ = &ahead_->Next();
    ended_ = piece_->last;
    return *piece_;
  }

 private:
  SourceReadAhead* ahead_;
  ReadPiece* piece_ = nullptr;
  bool ended_ = false;
};

uint64_t Checksum(const char* data, size_t size) {
  SysHash hash;
  sys_HashStart(&hash);
  sys_HashAdd(&hash, data, size);
  return sys_HashValue(&hash);
}

bool IsSmallFile(const BackFileHeader& header) {
  return header.size() <= kCopyPieceSize - sizeof(header);
}

class ArchiveWriter {
 public:
  // With ahead, the files are read on its helpers; without, here.
  ArchiveWriter(CFileManage& manager, const std::string& base, const BackFileList& list,
                FILE* archive, SourceReadAhead* ahead)
      : manager_(manager),
        base_(base),
        list_(list),
        session_(base),
        archive_(archive),
        ahead_(ahead) {}

  // Writes one entry at the end of the complete ones; a failed one is taken
  // back so that the next entry takes its place.
  void WriteEntry(int32_t i, int32_t count, const BackFile& item) {
    BackFileHeader header = list_.Header(item);
    full_.assign(base_);
    AppendNative(full_, list_.path(item));
    ReportMsg(&manager_, msg::kBackingUp, i, count, base_.c_str(), full_.c_str() + base_.size());
    // A file read ahead is taken whatever becomes of its entry.
    AheadFile ahead(IsReadSource(item) ? ahead_ : nullptr);
    if (rewind_) {
      if (sys_SeekFile(archive_, static_cast<int64_t>(end_), SEEK_SET) != 0) {
        ReportMsg(&manager_, msg::kWriteSourceFailed, full_.c_str());
        return;
      }
      rewind_ = false;
    }
    const SysFileInfo info = item.Info();
    EntryExtras extras = ExtrasOf(info);
    if (header.is_directory()) {
      PutExtras(header, extras);
      if (!WriteHeader(header)) return;
      end_ += sizeof(header);
      ReportMsg(&manager_, msg::kArchived, full_.c_str());
      return;
    }
    if (item.is_link()) {
      if (!WriteLink(header, extras, info)) return;
    } else if (!(ahead.active() ? WriteReadAhead(header, extras, info, ahead)
                                : WriteFile(header, extras, info))) {
      return;
    }
    end_ += sizeof(header) + header.size();
    ReportMsg(&manager_, ItemBytes{header.size()}, msg::kArchived, full_.c_str());
  }

  // Ends the archive after its last complete entry.
  void CutAfterLastEntry() {
    if (!cut_) return;
    if (sys_SeekFile(archive_, static_cast<int64_t>(end_), SEEK_SET) != 0 ||
        sys_SetEndOfFile(archive_) != 0) {
      write_failed_ = true;
    }
  }

  // Some write to the archive failed (an entry taken back, or the cut).
  bool write_failed() const { return write_failed_; }

 private:
  // The failed entry's bytes are overwritten by the next one and cut off at
  // the end.
  void TakeBack() {
    std::clearerr(archive_);
    rewind_ = cut_ = true;
  }

  // A file's header and data; the header gets the checksum of the data as
  // the archive holds it. False when the entry was left out or taken back.
  bool WriteFile(BackFileHeader& header, EntryExtras& extras, const SysFileInfo& info) {
    // Read below the base without following a link at any level, and only
    // when it is still the regular file gathering saw: a file or directory
    // swapped for a link, a pipe or another file is never read.
    UniqueSource source(sys_BeneathOpenSource(session_.get(), full_.c_str() + base_.size(), &info));
    if (!source.valid()) {
      ReportNotOpened();
      return false;
    }
    if (IsSmallFile(header)) {
      return WriteSmallFile(header, extras, source.get());
    }
    const uint64_t header_at = end_;
    if (!WriteHeader(header)) return false;
    SysHash hash;
    sys_HashStart(&hash);
    const CopyResult copied =
        CopySourceHashed(source.get(), header.size(), archive_, buffer_, &hash);
    if (!copied.written) {
      ReportMsg(&manager_, msg::kWriteSourceFailed, full_.c_str());
      write_failed_ = true;
      TakeBack();
      return false;
    }
    if (copied.read != header.size()) return ShrankSince();
    return SealLargeFile(header, extras, header_at, sys_HashValue(&hash));
  }

  // A file read ahead on a helper: as WriteFile, from its pieces.
  bool WriteReadAhead(BackFileHeader& header, EntryExtras& extras, const SysFileInfo& info,
                      AheadFile& file) {
    ReadPiece& first = file.Next();
    // Checked again where the one-thread path opens and reads it: a file
    // swapped or shrunk after it was read ahead is left out as that path
    // leaves it out.
    uint64_t size_now = 0;
    if (first.state == ReadPiece::kNotOpened ||
        sys_BeneathCheckSource(session_.get(), full_.c_str() + base_.size(), &info, &size_now) ==
            0) {
      ReportNotOpened();
      return false;
    }
    if (size_now < header.size()) return ShrankSince();
    if (IsSmallFile(header)) {
      if (first.state == ReadPiece::kNoMemory) return NoBuffer();
      if (first.total != header.size()) return ShrankSince();
      return WriteWithData(header, extras, first.start(), first.size, first.checksum);
    }
    const uint64_t header_at = end_;
    if (!WriteHeader(header)) return false;
    for (ReadPiece* piece = &first;; piece = &file.Next()) {
      if (piece->state == ReadPiece::kNoMemory) return NoBuffer();
      if (piece->size > 0 && sys_WriteFile(archive_, piece->data(), piece->size) != 0) {
        ReportMsg(&manager_, msg::kWriteSourceFailed, full_.c_str());
        write_failed_ = true;
        TakeBack();
        return false;
      }
      if (!piece->last) continue;
      if (piece->total != header.size()) return ShrankSince();
      return SealLargeFile(header, extras, header_at, piece->checksum);
    }
  }

  void ReportNotOpened() {
    if (is_file_exist(full_.c_str()) != 0) {
      ReportMsg(&manager_, msg::kSkipReplaced, full_.c_str());
    } else {
      ReportMsg(&manager_, msg::kReadSourceFailed, full_.c_str());
    }
  }

  // A file that shrank since it was found would leave its header promising
  // more data than follows, and every later entry misread.
  bool ShrankSince() {
    ReportMsg(&manager_, msg::kReadSourceFailed, full_.c_str());
    TakeBack();
    return false;
  }

  bool NoBuffer() {
    ReportMsg(&manager_, msg::kWriteSourceFailed, full_.c_str());
    TakeBack();
    return false;
  }

  // A large file's header again, now with the checksum of its data; then
  // on at the end.
  bool SealLargeFile(BackFileHeader& header, EntryExtras& extras, uint64_t header_at,
                     uint64_t checksum) {
    extras.flags |= kExtraChecksum;
    extras.checksum = checksum;
    if (!PutExtras(header, extras)) return true;
    const uint64_t data_end = header_at + sizeof(header) + header.size();
    if (sys_SeekFile(archive_, static_cast<int64_t>(header_at), SEEK_SET) != 0 ||
        !WriteHeader(header) ||
        sys_SeekFile(archive_, static_cast<int64_t>(data_end), SEEK_SET) != 0) {
      if (!rewind_) {
        ReportMsg(&manager_, msg::kWriteSourceFailed, full_.c_str());
        write_failed_ = true;
        TakeBack();
      }
      return false;
    }
    return true;
  }

  // Header and data of a small file in one write, so that a failed write
  // is still seen with its own entry.
  bool WriteSmallFile(BackFileHeader& header, EntryExtras& extras, int32_t source) {
    if (!buffer_.valid()) return NoBuffer();
    char* data = buffer_.data() + sizeof(header);
    const size_t size = static_cast<size_t>(header.size());
    if (size > 0 && ReadSourceFully(source, data, size) != size) return ShrankSince();
    return WriteWithData(header, extras, buffer_.data(), size, Checksum(data, size));
  }

  // A link's header and its target text, read below the base without
  // following it and only when it is the link gathering saw.
  bool WriteLink(BackFileHeader& header, EntryExtras& extras, const SysFileInfo& info) {
    if (!buffer_.valid()) return NoBuffer();
    char* data = buffer_.data() + sizeof(header);
    const int32_t length = sys_BeneathReadLink(session_.get(), full_.c_str() + base_.size(), &info,
                                               data, kMaxLinkTarget);
    if (length < 0) {
      ReportMsg(&manager_, msg::kSkipReplaced, full_.c_str());
      return false;
    }
    header.size_low = static_cast<uint32_t>(length);
    header.size_high = 0;
    return WriteWithData(header, extras, buffer_.data(), static_cast<size_t>(length),
                         Checksum(data, static_cast<size_t>(length)));
  }

  // The header (with the checksum of the size bytes after it at `at`) and
  // the data in one write; `at` has room for the header before the data.
  bool WriteWithData(BackFileHeader& header, EntryExtras& extras, char* at, size_t size,
                     uint64_t checksum) {
    extras.flags |= kExtraChecksum;
    extras.checksum = checksum;
    PutExtras(header, extras);
    std::memcpy(at, &header, sizeof(header));
    const size_t total = sizeof(header) + size;
    if (sys_WriteFile(archive_, at, total) != 0) {
      ReportMsg(&manager_, msg::kWriteSourceFailed, full_.c_str());
      write_failed_ = true;
      TakeBack();
      return false;
    }
    return true;
  }

  bool WriteHeader(const BackFileHeader& header) {
    if (sys_WriteFile(archive_, &header, sizeof(header)) == 0) return true;
    ReportMsg(&manager_, msg::kWriteSourceFailed, full_.c_str());
    write_failed_ = true;
    TakeBack();
    return false;
  }

  CFileManage& manager_;
  const std::string& base_;
  const BackFileList& list_;
  BaseSession session_;
  FILE* archive_;
  SourceReadAhead* ahead_;
  CopyBuffer buffer_;
  std::string full_;
  uint64_t end_ = 2 * sizeof(uint32_t);  // end of the last complete entry
  bool rewind_ = false;                  // the position is past end_
  bool cut_ = false;                     // bytes past end_ may remain
  bool write_failed_ = false;
};

bool WriteArchiveHeader(FILE* archive, int32_t count) {
  const uint32_t version = kArchiveVersion;
  return sys_WriteFile(archive, &version, sizeof(version)) == 0 &&
         sys_WriteFile(archive, &count, sizeof(count)) == 0;
}

// Flushes and closes the temporary file and renames it into place; false
// (the temporary file removed) when any step fails.
bool PutInPlace(CFileManage& manager, UniqueFile archive, const std::string& temp,
                const char* archive_path) {
  const bool flushed = sys_FlushFile(archive.get()) == 0;
  const bool closed = std::fclose(archive.release()) == 0;
  if (flushed && closed && sys_ReplaceFile(temp.c_str(), archive_path) == 0) return true;
  ReportMsg(&manager, msg::kSaveArchiveFailed, archive_path);
  sys_DeleteFile(temp.c_str());
  return false;
}

bool WriteArchive(CFileManage& manager, const char* archive_path, const std::string& base,
                  const BackFileList& list) {
  // Written under a temporary name beside its own and renamed when whole:
  // a crash never leaves a cut archive under the final name. The new one is
  // created, never opened through whatever stands there.
  const std::string temp = TemporaryArchivePath(archive_path);
  UniqueFile archive(sys_CreateNewFile(temp.c_str()));
  if (archive == nullptr) {
    ReportMsg(&manager, msg::kOpenArchiveWriteFailed, archive_path);
    return false;
  }
  // Unbuffered: a write that fails is seen at once, with its own entry.
  std::setvbuf(archive.get(), nullptr, _IONBF, 0);
  const auto count = static_cast<int32_t>(list.size());
  if (!WriteArchiveHeader(archive.get(), count)) {
    ReportMsg(&manager, msg::kOpenArchiveWriteFailed, archive_path);
    archive.reset();
    sys_DeleteFile(temp.c_str());
    return false;
  }
  bool all_written = false;
  {
    // Files read ahead on helpers where the job is worth them; the archive
    // is written here alone, in the same order, with the same messages.
    const int threads = std::min(JobThreads(BackupThreads(list)), kBackupMostThreads);
    std::optional<IoPool> pool;
    std::optional<SourceReadAhead> ahead;
    if (threads > 1) {
      pool.emplace(threads - 1, static_cast<size_t>(threads));
      if (pool->helpers() > 0) ahead.emplace(base, list, *pool);
    }
    ArchiveWriter writer(manager, base, list, archive.get(), ahead ? &*ahead : nullptr);
    int32_t i = 0;
    InArchiveOrder(list, [&](const BackFile& item) {
      if (!manager.Running()) return false;
      writer.WriteEntry(++i, count, item);
      return true;
    });
    writer.CutAfterLastEntry();
    all_written = !writer.write_failed();
  }
  if (!manager.Running()) {
    archive.reset();
    sys_DeleteFile(temp.c_str());
    return false;
  }
  return PutInPlace(manager, std::move(archive), temp, archive_path) && all_written;
}

}  // namespace

std::string TemporaryArchivePath(const char* archive_path) {
  return std::string(archive_path) + kTemporarySuffix;
}

bool BackupFiles(CFileManage& manager, const char* source, const char* archive,
                 const char* target_dir, const Exclusions* exclusions) {
  try {
    // A stale temporary file (a link too) goes before gathering, so that it
    // is neither archived nor in the way.
    sys_DeleteFile(TemporaryArchivePath(archive).c_str());
    std::string base;
    BackFileList list;
    GatherBackFiles(manager, source, LeftOut{target_dir, archive, exclusions}, base, list);
    if (list.empty()) {
      // Nothing gathered (a source gone since the start, a root with no
      // items): no archive is written, and the host hears why.
      if (manager.Running()) ReportMsg(&manager, msg::kNothingToBackUp, source);
      return false;
    }
    return WriteArchive(manager, archive, base, list);
  } catch (const std::bad_alloc&) {
    VORNU_TRACE_ERROR(kSourceBackup, "BackupFiles", "malloc memory error");
    return false;
  }
}

}  // namespace vornu
