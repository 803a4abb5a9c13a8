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
#include "archive_list.h"
#include "kelpra.h"
#include "rule_ext.h"
#include "unique_file.h"

namespace vornu {

class CFileManage;

// Paths a backup leaves out of its own source: the rule's target directory
// (null for an on-demand backup) and the archive with its temporary name.
struct LeftOut {
  const char* target_dir = nullptr;
  const char* archive = nullptr;
  const Exclusions* exclusions = nullptr;  // a rule's, matched below the source
};

// Fills list with the source item and, for a directory, everything below
// it; base receives the source path up to its last separator. Links,
// devices, pipes and sockets, names that cannot be stored, paths too long
// for a header and what left_out names are left out with a message. A
// source that is not found leaves the list empty, silently. A drive root
// ("C:\\") gives its content, stored at the top of the archive.
void GatherBackFiles(CFileManage& manager, const char* source, const LeftOut& left_out,
                     std::string& base, BackFileList& list);

// Gathers source and writes the archive: directories first, then files.
// The archive is written under its temporary name (mode 0600), flushed and
// renamed into place. An empty list writes nothing. Entries that cannot be
// read or written are taken back; the archive ends after its last complete
// entry. A stop request deletes the temporary file. True when the archive
// is in place and no write to it failed (entries left out because their
// source could not be read do not count).
// target_dir: the rule's target, left out of the source; null for an
// on-demand backup. exclusions: the rule's (null: none), matched below the
// source.
bool BackupFiles(CFileManage& manager, const char* source, const char* archive,
                 const char* target_dir = nullptr, const Exclusions* exclusions = nullptr);

// True when the archive at path is whole in its structure: version 2001,
// every counted header present with a good path checksum, every file's
// data present and nothing after the last entry.
bool IsWholeArchive(const char* path);

// The name an archive has while it is written: its own plus this suffix.
inline constexpr char kTemporarySuffix[] = ".tmp";
std::string TemporaryArchivePath(const char* archive_path);

// Restores archive below target_dir. Entries that would land outside it are
// skipped with their data; a stop request keeps what was restored. Modes,
// times and links an entry keeps are applied (owners only where the
// process may set them), and each file's content checksum is verified,
// every mismatch reported. Returns the number of mismatches.
int32_t RestoreFiles(CFileManage& manager, const char* archive, const char* target_dir);

// The path without trailing separators (a root keeps its own).
std::string WithoutTrailingSeps(const char* path);

}  // namespace vornu

#endif  // VORNU_CORE_ARCHIVE_H_
