// Restoring a backup archive below a target directory.
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_copy.h"
#include "archive_extras.h"
#include "archive_paths.h"
#include "manager.h"
#include "messages.h"
#include "report_msg.h"
#include "trace.h"

namespace vornu {

namespace {

// Tells whether an output path would pass through a link (or a device, pipe
// or socket) that already exists below the target. The directory of the
// previous entry, found clean, is not looked at again: the restore itself
// creates only directories and files.
class LinkGuard {
 public:
  explicit LinkGuard(size_t target_length) : target_length_(target_length) {}

  bool Crosses(std::string& out) {
    const size_t parent = ParentLength(out);
    if (parent != checked_.size() || out.compare(0, parent, checked_) != 0) {
      for (size_t i = target_length_ + 1; i < parent; ++i) {
        if (out[i] != KELPRA_PATH_SEP) continue;
        if (IsForeign(out, i)) return true;
      }
      if (parent > target_length_ && IsForeign(out, parent)) return true;
      checked_.assign(out, 0, parent);
    }
    return IsForeign(out, out.size());
  }

 private:
  size_t ParentLength(const std::string& out) const {
    const size_t sep = out.rfind(KELPRA_PATH_SEP);
    return sep == std::string::npos || sep < target_length_ ? target_length_ : sep;
  }

  // Looks at the prefix out[0, end) in place.
  static bool IsForeign(std::string& out, size_t end) {
    const char kept = out[end];
    out[end] = '\0';
    const uint32_t attributes = sys_GetFileAttribute(out.c_str());
    out[end] = kept;
    return (attributes & (KELPRA_ATTR_REPARSE_POINT | KELPRA_ATTR_DEVICE)) != 0;
  }

  size_t target_length_;
  std::string checked_;
};

// The times a directory's header keeps, applied once its content is in.
struct DirTimes {
  SysTime creation_time;
  SysTime last_access_time;
  SysTime last_write_time;
};

class ArchiveReader {
 public:
  ArchiveReader(CFileManage& manager, const char* archive_path, FILE* archive, std::string target)
      : manager_(manager),
        archive_path_(archive_path),
        archive_(archive),
        target_(std::move(target)),
        guard_(target_.size()) {}

  // Restores the entries; stops at a stop request or a damaged header.
  void RestoreEntries(int32_t count) {
    for (int32_t i = 1; i <= count; ++i) {
      if (!manager_.Running()) return;
      BackFileHeader header;
      if (std::fread(&header, sizeof(header), 1, archive_) != 1) {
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
    }
  }

  // Applies what the directories keep, once everything below them is
  // written: in archive order, which has every directory's content before
  // it. Returns the files whose content failed its checksum.
  int32_t Finish() {
    for (const DirInfo& dir : dirs_) {
      if (dir.info) {
        sys_SetFileInfoBeneath(target_.c_str(), dir.relative.c_str(), &*dir.info,
                               &dir.times.last_access_time, set_owner_ ? 1 : 0);
      }
      // Without a write time of its own the header's times are the directory's.
      if (!dir.info || (dir.info->known & KELPRA_INFO_TIME) == 0) {
        sys_SetFileTimeBeneath(target_.c_str(), dir.relative.c_str(), &dir.times.creation_time,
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

  void RestoreEntry(int32_t i, int32_t count, const BackFileHeader& header, std::string_view path) {
    out_.assign(target_);
    AppendNative(out_, path);
    if (!IsSafeStoredPath(path) || guard_.Crosses(out_)) {
      ReportMsg(&manager_, msg::kSkipUnsafeEntry, archive_path_, header.path);
      SkipData(header);
      return;
    }
    ReportMsg(&manager_, msg::kRestoring, i, count, out_.c_str());
    // Written from the target down without following links, so a link
    // swapped in after the guard looked makes the entry fail.
    const char* relative = out_.c_str() + target_.size();
    const std::optional<EntryExtras> extras = ReadExtras(header);
    if (header.is_directory()) {
      if (sys_CreatePathBeneath(target_.c_str(), relative) == 0) {
        std::optional<SysFileInfo> info;
        if (extras) info = Applied(*extras);
        dirs_.push_back(DirInfo{
            relative, info,
            DirTimes{header.creation_time, header.last_access_time, header.last_write_time}});
        ReportMsg(&manager_, msg::kRestored, out_.c_str());
      }
      return;
    }
    if (IsLinkEntry(header, extras)) {
      RestoreLink(header, *extras, relative);
      return;
    }
    UniqueFile out(sys_OpenBeneath(target_.c_str(), relative, "wb"));
    if (out == nullptr) {
      ReportMsg(&manager_, msg::kOpenRestoreFileFailed, out_.c_str());
      SkipData(header);
      return;
    }
    std::setvbuf(out.get(), nullptr, _IONBF, 0);  // pieces go straight to the file
    const bool verify = extras && (extras->flags & kExtraChecksum) != 0;
    SysHash hash;
    sys_HashStart(&hash);
    CopyResult copied;
    FileCopyEx(header.size(), archive_, out.get(), buffer_, &copied,
               CopyHash{verify ? &hash : nullptr, false});
    // Mode, owner and times through the open file, never by its name.
    if (extras && copied.written) {
      const SysFileInfo info = Applied(*extras);
      sys_SetOpenFileInfo(out.get(), &info, &header.last_access_time, set_owner_ ? 1 : 0);
    }
    const bool closed = std::fclose(out.release()) == 0;
    if (!copied.written || !closed) {
      ReportMsg(&manager_, msg::kWriteRestoreFileFailed, out_.c_str());
      SkipData(header);
      return;
    }
    // Without a write time of their own (an archive of the Windows build
    // keeps none) the header's times are the file's.
    if (!extras || (extras->flags & kExtraTime) == 0) SetTimes(header);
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
    if (!text.empty() && std::fread(text.data(), 1, text.size(), archive_) != text.size()) {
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
        sys_CreateLinkBeneath(target_.c_str(), relative, text.c_str()) != 0) {
      ReportMsg(&manager_, msg::kOpenRestoreFileFailed, out_.c_str());
      return;
    }
    const SysFileInfo info = Applied(extras);
    sys_SetFileInfoBeneath(target_.c_str(), relative, &info, &header.last_access_time,
                           set_owner_ ? 1 : 0);
    ReportMsg(&manager_, ItemBytes{header.size()}, msg::kRestored, out_.c_str());
  }

  // What a restore applies of an entry's additions. Without the owners
  // (not restoring as root) the set-id bits go: they would hand the
  // restoring user's rights to whoever runs the file.
  SysFileInfo Applied(const EntryExtras& extras) const {
    SysFileInfo info = InfoOf(extras);
    if (!set_owner_) info.mode &= ~uint32_t{06000};
    return info;
  }

  // Moves to the end of the entry's data block, whatever was read of it.
  void SkipData(const BackFileHeader& header) {
    const uint64_t data_end = offset_ + (header.is_directory() ? 0 : header.size());
    sys_SeekFile(archive_, static_cast<int64_t>(data_end), SEEK_SET);
  }

  // Below the target without following links, as the entry was written.
  void SetTimes(const BackFileHeader& header) {
    sys_SetFileTimeBeneath(target_.c_str(), out_.c_str() + target_.size(), &header.creation_time,
                           &header.last_access_time, &header.last_write_time);
  }

  CFileManage& manager_;
  const char* archive_path_;
  FILE* archive_;
  const std::string target_;
  LinkGuard guard_;
  CopyBuffer buffer_;
  std::string out_;
  uint64_t offset_ = 2 * sizeof(uint32_t);  // start of the next header
  const bool set_owner_ = sys_CanSetOwner() != 0;
  std::vector<DirInfo> dirs_;
  int32_t mismatches_ = 0;
};

}  // namespace

int32_t RestoreFiles(CFileManage& manager, const char* archive_path, const char* target_dir) {
  UniqueFile archive(sys_OpenFile(archive_path, "rb"));
  if (archive == nullptr) {
    ReportMsg(&manager, msg::kOpenArchiveReadFailed, archive_path);
    return 0;
  }
  // Headers and small files come from one large read instead of a read of
  // 4 KiB or less each; larger blocks are read straight past the buffer.
  std::setvbuf(archive.get(), nullptr, _IOFBF, kCopyPieceSize);
  // An empty file passes the version test and fails at the count.
  uint32_t version = kArchiveVersion;
  if (std::fread(&version, sizeof(version), 1, archive.get()) != 1) version = kArchiveVersion;
  if (version != kArchiveVersion) {
    ReportMsg(&manager, msg::kArchiveVersionWrong, archive_path);
    return 0;
  }
  int32_t count = 0;
  if (std::fread(&count, sizeof(count), 1, archive.get()) != 1) {
    ReportMsg(&manager, msg::kArchiveCountFailed, archive_path);
    return 0;
  }
  create_path(target_dir);
  ReportMsg(&manager, msg::kRestoreStart, target_dir);
  try {
    ArchiveReader reader(manager, archive_path, archive.get(), WithoutTrailingSeps(target_dir));
    reader.RestoreEntries(count);
    return reader.Finish();
  } catch (const std::bad_alloc&) {
    VORNU_TRACE_ERROR(kSourceBackup, "RestoreFiles", "malloc memory error");
    return 0;
  }
}

}  // namespace vornu
