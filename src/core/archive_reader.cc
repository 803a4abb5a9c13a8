// Restoring a backup archive below a target directory.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_copy.h"
#include "archive_extras.h"
#include "archive_input.h"
#include "archive_paths.h"
#include "manager.h"
#include "messages.h"
#include "report_msg.h"
#include "restore_pool.h"
#include "trace.h"

namespace vornu {

namespace {

// A restored file, closed on scope exit.
struct OutFileCloser {
  void operator()(SysOutFile* file) const { sys_OutClose(file); }
};
using UniqueOutFile = std::unique_ptr<SysOutFile, OutFileCloser>;

// The target, held open for the whole restore.
struct SessionCloser {
  void operator()(SysBeneath* session) const { sys_BeneathClose(session); }
};
using UniqueSession = std::unique_ptr<SysBeneath, SessionCloser>;

// The times a directory's header keeps, applied once its content is in.
struct DirTimes {
  SysTime creation_time;
  SysTime last_access_time;
  SysTime last_write_time;
};

class ArchiveReader {
 public:
  // With helpers > 0 the files are created and written on a pool of that
  // many threads beside this one.
  ArchiveReader(CFileManage& manager, const char* archive_path, ArchiveInput& archive,
                std::string target, int helpers)
      : manager_(manager),
        archive_path_(archive_path),
        archive_(archive),
        target_(std::move(target)),
        session_(sys_BeneathOpenBase(target_.c_str())) {
    if (helpers > 0 && session_ != nullptr) {
      pool_ = std::make_unique<RestorePool>(helpers, session_.get(), set_owner_);
      if (!pool_->ok()) pool_.reset();
    }
  }

  // Restores the entries; stops at a stop request or a damaged header.
  void RestoreEntries(int32_t count) {
    for (int32_t i = 1; i <= count; ++i) {
      if (!manager_.Running()) return;
      BackFileHeader header;
      if (!archive_.Read(&header, sizeof(header))) {
        ReportMsg(&manager_, msg::kReadEntryFailed, archive_path_);
        return;
      }
      offset_ += sizeof(header);
      const std::optional<std::string_view> path = StoredPath(header);
      if (!path || crc32(path->data(), static_cast<uint32_t>(path->size())) != header.path_crc) {
        ReportMsg(&manager_, msg::kHeaderCrcFailed, archive_path_);
        return;
      }
      const uint64_t data_end = offset_ + (header.is_directory() ? 0 : header.size());
      RestoreEntry(i, count, header, *path);
      offset_ = data_end;
      if (pool_) TellPooled(false);
    }
  }

  // Applies what the directories keep, once everything below them is
  // written (a file written into a directory moves its time): in archive
  // order. Returns the files whose content failed its checksum.
  int32_t Finish() {
    if (pool_) TellPooled(true);
    for (const DirInfo& dir : dirs_) {
      const char* relative = dir.relative.c_str();
      if (dir.info) {
        sys_BeneathSetInfo(session_.get(), relative, &*dir.info, &dir.times.last_access_time,
                           set_owner_ ? 1 : 0);
      }
      // Without a write time of its own the header's times are the directory's.
      if (!dir.info || (dir.info->known & KELPRA_INFO_TIME) == 0) {
        sys_BeneathSetTime(session_.get(), relative, &dir.times.creation_time,
                           &dir.times.last_access_time, &dir.times.last_write_time);
      }
    }
    dirs_.clear();
    return mismatches_;
  }

 private:
  struct DirInfo {
    std::string relative;
    std::optional<SysFileInfo> info;  // of the entry's additions
    DirTimes times;
  };

  // Every entry is written from the target down without following links:
  // a link in the way, found before or swapped in meanwhile, makes the
  // write fail, and only then is the path looked at to name the reason.
  void RestoreEntry(int32_t i, int32_t count, const BackFileHeader& header, std::string_view path) {
    out_.assign(target_);
    AppendNative(out_, path);
    if (!IsSafeStoredPath(path)) {
      SkipUnsafe(header);
      return;
    }
    const char* relative = out_.c_str() + target_.size();
    const std::optional<EntryExtras> extras = ReadExtras(header);
    // What a file in flight may still change waits for it: the same name
    // again, a name below it, and links (which change what later names
    // reach).
    const bool link = IsLinkEntry(header, extras);
    if (pool_ && (link || pool_->Touches(path))) TellPooled(true);
    if (header.is_directory()) {
      RestoreDirectory(i, count, header, extras, relative);
    } else if (link) {
      if (CrossesForeign(out_, target_.size())) {
        SkipUnsafe(header);
        return;
      }
      ReportMsg(&manager_, msg::kRestoring, i, count, out_.c_str());
      RestoreLink(header, *extras, relative);
    } else if (pool_) {
      ReportMsg(&manager_, msg::kRestoring, i, count, out_.c_str());
      if (!pool_->Add(header, extras, relative, out_, path, archive_)) SkipData(header);
    } else {
      RestoreFile(i, count, header, extras, relative);
    }
  }

  // Reports what became of the files on the pool, in archive order: those
  // known so far, or (all) every one, once all are written.
  void TellPooled(bool all) {
    pool_->Tell(
        [this](const RestoreItem& item) {
          const char* shown = item.shown.c_str();
          switch (item.outcome.load(std::memory_order_acquire)) {
            case FileOutcome::kRestored:
              ReportMsg(&manager_, ItemBytes{item.header.size()}, msg::kRestored, shown);
              break;
            case FileOutcome::kUnsafe:
              ReportMsg(&manager_, msg::kSkipUnsafeEntry, archive_path_, item.header.path);
              break;
            case FileOutcome::kOpenFailed:
              ReportMsg(&manager_, msg::kOpenRestoreFileFailed, shown);
              break;
            case FileOutcome::kWriteFailed:
              ReportMsg(&manager_, msg::kWriteRestoreFileFailed, shown);
              break;
            case FileOutcome::kArchiveEnded:
              ReportMsg(&manager_, msg::kReadEntryFailed, archive_path_);
              break;
            case FileOutcome::kMismatch:
              ReportMsg(&manager_, msg::kChecksumMismatch, shown);
              ++mismatches_;
              break;
            case FileOutcome::kPending:
              break;
          }
        },
        all);
  }

  void SkipUnsafe(const BackFileHeader& header) {
    ReportMsg(&manager_, msg::kSkipUnsafeEntry, archive_path_, header.path);
    SkipData(header);
  }

  void RestoreDirectory(int32_t i, int32_t count, const BackFileHeader& header,
                        const std::optional<EntryExtras>& extras, const char* relative) {
    const bool made = sys_BeneathMakeDir(session_.get(), relative) == 0;
    if (!made && CrossesForeign(out_, target_.size())) {
      SkipUnsafe(header);
      return;
    }
    ReportMsg(&manager_, msg::kRestoring, i, count, out_.c_str());
    if (!made) return;
    std::optional<SysFileInfo> info;
    if (extras) info = Applied(*extras);
    dirs_.push_back(
        DirInfo{relative, info,
                DirTimes{header.creation_time, header.last_access_time, header.last_write_time}});
    ReportMsg(&manager_, msg::kRestored, out_.c_str());
  }

  void RestoreFile(int32_t i, int32_t count, const BackFileHeader& header,
                   const std::optional<EntryExtras>& extras, const char* relative) {
    UniqueOutFile out(sys_BeneathCreate(session_.get(), relative));
    if (out == nullptr && CrossesForeign(out_, target_.size())) {
      SkipUnsafe(header);
      return;
    }
    ReportMsg(&manager_, msg::kRestoring, i, count, out_.c_str());
    if (out == nullptr) {
      ReportMsg(&manager_, msg::kOpenRestoreFileFailed, out_.c_str());
      SkipData(header);
      return;
    }
    const bool verify = extras && (extras->flags & kExtraChecksum) != 0;
    SysHash hash;
    sys_HashStart(&hash);
    CopyResult copied;
    RestoreCopy(header.size(), archive_, out.get(), &copied, verify ? &hash : nullptr);
    // Mode, owner and times through the open file, never by its name.
    if (copied.written) ApplyFileInfo(out.get(), header, extras, set_owner_);
    const bool closed = sys_OutClose(out.release()) == 0;
    if (!copied.written || !closed) {
      ReportMsg(&manager_, msg::kWriteRestoreFileFailed, out_.c_str());
      SkipData(header);
      return;
    }
    if (copied.read != header.size()) {  // the archive ended early
      ReportMsg(&manager_, msg::kReadEntryFailed, archive_path_);
      SkipData(header);
      return;
    }
    if (verify && sys_HashValue(&hash) != extras->checksum) {
      ReportMsg(&manager_, msg::kChecksumMismatch, out_.c_str());
      ++mismatches_;
      return;
    }
    ReportMsg(&manager_, ItemBytes{header.size()}, msg::kRestored, out_.c_str());
  }

  // A link entry: its data is the target text, checked before the link is
  // made; the link is never followed, now or by a later entry.
  void RestoreLink(const BackFileHeader& header, const EntryExtras& extras, const char* relative) {
    if (header.size() > kCopyPieceSize) {
      ReportMsg(&manager_, msg::kOpenRestoreFileFailed, out_.c_str());
      SkipData(header);
      return;
    }
    std::string text(static_cast<size_t>(header.size()), '\0');
    if (!text.empty() && !archive_.Read(text.data(), text.size())) {
      ReportMsg(&manager_, msg::kReadEntryFailed, archive_path_);
      SkipData(header);
      return;
    }
    SysHash hash;
    sys_HashStart(&hash);
    sys_HashAdd(&hash, text.data(), text.size());
    if ((extras.flags & kExtraChecksum) != 0 && sys_HashValue(&hash) != extras.checksum) {
      ReportMsg(&manager_, msg::kChecksumMismatch, out_.c_str());
      ++mismatches_;
      return;
    }
    if (text.find('\0') != std::string::npos ||
        sys_BeneathMakeLink(session_.get(), relative, text.c_str()) != 0) {
      ReportMsg(&manager_, msg::kOpenRestoreFileFailed, out_.c_str());
      return;
    }
    const SysFileInfo info = Applied(extras);
    sys_BeneathSetInfo(session_.get(), relative, &info, &header.last_access_time,
                       set_owner_ ? 1 : 0);
    ReportMsg(&manager_, ItemBytes{header.size()}, msg::kRestored, out_.c_str());
  }

  SysFileInfo Applied(const EntryExtras& extras) const { return AppliedInfo(extras, set_owner_); }

  // Moves to the end of the entry's data block, whatever was read of it.
  void SkipData(const BackFileHeader& header) {
    const uint64_t data_end = offset_ + (header.is_directory() ? 0 : header.size());
    archive_.Seek(data_end);
  }

  CFileManage& manager_;
  const char* archive_path_;
  ArchiveInput& archive_;
  const std::string target_;
  UniqueSession session_;
  std::string out_;
  uint64_t offset_ = 2 * sizeof(uint32_t);  // start of the next header
  const bool set_owner_ = sys_CanSetOwner() != 0;
  std::vector<DirInfo> dirs_;
  int32_t mismatches_ = 0;
  std::unique_ptr<RestorePool> pool_;  // last: its helpers end first
};

// The archive's size, found before anything reads it; unknown (the largest)
// where the stream cannot tell.
uint64_t ArchiveBytes(FILE* archive) {
  if (sys_SeekFile(archive, 0, SEEK_END) != 0) return UINT64_MAX;
  const long end = std::ftell(archive);
  if (sys_SeekFile(archive, 0, SEEK_SET) != 0) return 0;
  return end < 0 ? UINT64_MAX : static_cast<uint64_t>(end);
}

}  // namespace

int32_t RestoreFiles(CFileManage& manager, const char* archive_path, const char* target_dir) {
  UniqueFile archive(sys_OpenFile(archive_path, "rb"));
  if (archive == nullptr) {
    ReportMsg(&manager, msg::kOpenArchiveReadFailed, archive_path);
    return 0;
  }
  try {
    const int helpers = RestoreHelpers(ArchiveBytes(archive.get()));
    // Headers and small files come from one read of 1 MiB, not of 4 KiB
    // each, and a file's data is written straight from it.
    const CopyBuffer buffer;
    if (!buffer.valid()) return 0;
    ArchiveInput input(archive.get(), buffer);
    // An empty file passes the version test and fails at the count.
    uint32_t version = kArchiveVersion;
    if (!input.Read(&version, sizeof(version))) version = kArchiveVersion;
    if (version != kArchiveVersion) {
      ReportMsg(&manager, msg::kArchiveVersionWrong, archive_path);
      return 0;
    }
    int32_t count = 0;
    if (!input.Read(&count, sizeof(count))) {
      ReportMsg(&manager, msg::kArchiveCountFailed, archive_path);
      return 0;
    }
    create_path(target_dir);
    ReportMsg(&manager, msg::kRestoreStart, target_dir);
    ArchiveReader reader(manager, archive_path, input, WithoutTrailingSeps(target_dir), helpers);
    reader.RestoreEntries(count);
    return reader.Finish();
  } catch (const std::bad_alloc&) {
    VORNU_TRACE_ERROR(kSourceBackup, "RestoreFiles", "malloc memory error");
    return 0;
  }
}

}  // namespace vornu
