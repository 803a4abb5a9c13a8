// Relative paths of archive entries: stored with backslashes, read and
// written on disk with the native separator. All texts are GBK, scanned a
// character at a time so that a trail byte 0x5C is never taken for a
// separator.
#ifndef VORNU_CORE_ARCHIVE_PATHS_H_
#define VORNU_CORE_ARCHIVE_PATHS_H_

#include <optional>
#include <string>
#include <string_view>

#include "archive_format.h"

namespace vornu {

// The header's path; none when the field holds no zero byte.
std::optional<std::string_view> StoredPath(const BackFileHeader& header);

// True when a file name holds a backslash of its own (possible on POSIX):
// stored, it would read as a separator.
bool NameHasArchiveSep(std::string_view name);

// Appends a stored path with both separators turned into the native one.
void AppendNative(std::string& out, std::string_view stored);

// True when target + path stays below target: the path starts with one
// separator, its first component is no drive ("C:"), and no component is
// "..". Both separators count.
bool IsSafeStoredPath(std::string_view stored);

}  // namespace vornu

#endif  // VORNU_CORE_ARCHIVE_PATHS_H_
