// The additions an entry carries in the tail of its path field: mode,
// owner, group, nanosecond write time and a content checksum.
#ifndef VORNU_CORE_ARCHIVE_EXTRAS_H_
#define VORNU_CORE_ARCHIVE_EXTRAS_H_

#include <optional>

#include "archive_format.h"
#include "kelpra.h"

namespace vornu {

// The additions of what a search saw; flags say which fields it knew.
EntryExtras ExtrasOf(const SysFileInfo& info);

// Writes extras into the header's path tail, tagged and checked. False
// (the header unchanged) when the path leaves no room.
bool PutExtras(BackFileHeader& header, const EntryExtras& extras);

// The header's additions; none when the path leaves no room for them, the
// tag is missing or the check value does not match (an archive of the
// fixed format, or damaged additions).
std::optional<EntryExtras> ReadExtras(const BackFileHeader& header);

// What a restore applies: the known fields of extras.
SysFileInfo InfoOf(const EntryExtras& extras);

inline bool IsLinkEntry(const BackFileHeader& header, const std::optional<EntryExtras>& extras) {
  return !header.is_directory() && extras && (extras->flags & kExtraMode) != 0 &&
         (extras->mode & kModeTypeMask) == kModeLink;
}

}  // namespace vornu

#endif  // VORNU_CORE_ARCHIVE_EXTRAS_H_
