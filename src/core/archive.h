// Backup archives: gathering the items of a source path, writing the archive
// and restoring it below a target directory. All of it runs on the worker
// while the running flag is set; clearing the flag stops it between items.
// Every outcome is reported as a progress message.
#ifndef VORNU_CORE_ARCHIVE_H_
#define VORNU_CORE_ARCHIVE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive_format.h"
#include "kelpra.h"

namespace vornu {

class CFileManage;

using BackFileList = std::vector<std::unique_ptr<BackFileHeader>>;

// A header for one search result below the relative prefix ("" for the top
// item); null when prefix + separator + name does not fit the header.
std::unique_ptr<BackFileHeader> MakeBackFile(const SysFindData& found, std::string_view prefix);

// Fills list with the source item and, for a directory, everything below
// it; base receives the source path up to its last separator. Links,
// devices, pipes and sockets, names that cannot be stored and paths too long
// for a header are left out with a message. A source that is not found
// leaves the list empty, silently.
void GatherBackFiles(CFileManage& manager, const char* source, std::string& base,
                     BackFileList& list);

// Gathers source and writes the archive: directories first, then files.
// The archive is written under its temporary name (mode 0600), flushed and
// renamed into place. An empty list writes nothing. Entries that cannot be
// read or written are taken back; the archive ends after its last complete
// entry. A stop request deletes the temporary file. True when the archive
// is in place and no write to it failed (entries left out because their
// source could not be read do not count).
bool BackupFiles(CFileManage& manager, const char* source, const char* archive);

// True when the archive at path is whole in its structure: version 2001,
// every counted header present with a good path checksum, every file's
// data present and nothing after the last entry.
bool IsWholeArchive(const char* path);

// The name an archive has while it is written: its own plus this suffix.
inline constexpr char kTemporarySuffix[] = ".tmp";
std::string TemporaryArchivePath(const char* archive_path);

// Restores archive below target_dir. Entries that would land outside it are
// skipped with their data; a stop request keeps what was restored.
void RestoreFiles(CFileManage& manager, const char* archive, const char* target_dir);

// The path without trailing separators (a root keeps its own).
std::string WithoutTrailingSeps(const char* path);

// Closes a stream on scope exit.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

}  // namespace vornu

#endif  // VORNU_CORE_ARCHIVE_H_
