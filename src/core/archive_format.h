// The .bkp archive: a version word, an entry count, then one 320-byte
// header per item, a file's header followed at once by its data.
// docs/archive-format.md describes it byte for byte.
#ifndef VORNU_CORE_ARCHIVE_FORMAT_H_
#define VORNU_CORE_ARCHIVE_FORMAT_H_

#include <cstddef>
#include <cstdint>

#include "kelpra.h"

namespace vornu {

inline constexpr uint32_t kArchiveVersion = 2001;
inline constexpr uint32_t kKindDirectory = KELPRA_ATTR_DIRECTORY;
inline constexpr uint32_t kKindFile = 0;
// Stored paths always use this separator, whatever the platform.
inline constexpr char kArchiveSep = '\\';

#pragma pack(push, 1)
struct BackFileHeader {
  char path[256];  // relative path, zero-terminated, zero-filled
  uint32_t size_low;
  uint32_t size_high;
  uint32_t kind;      // kKindDirectory or kKindFile
  uint32_t path_crc;  // crc32 over the path bytes, its zero excluded
  SysTime creation_time;
  SysTime last_access_time;
  SysTime last_write_time;

  uint64_t size() const { return (uint64_t{size_high} << 32) | size_low; }
  bool is_directory() const { return kind != kKindFile; }
};
#pragma pack(pop)

static_assert(sizeof(BackFileHeader) == 320, "BackFileHeader is 320 bytes");
static_assert(offsetof(BackFileHeader, size_low) == 256, "size");
static_assert(offsetof(BackFileHeader, kind) == 264, "kind");
static_assert(offsetof(BackFileHeader, path_crc) == 268, "path checksum");
static_assert(offsetof(BackFileHeader, creation_time) == 272, "creation time");
static_assert(offsetof(BackFileHeader, last_access_time) == 288, "last-access time");
static_assert(offsetof(BackFileHeader, last_write_time) == 304, "last-write time");

// The longest relative path a header holds, its zero excluded.
inline constexpr size_t kMaxStoredPath = sizeof(BackFileHeader::path) - 1;

// What an entry keeps beyond the fixed fields: the last 48 bytes of the
// path field, behind the path's zero, where a reader of the fixed format
// never looks. A path longer than kMaxPathWithExtras leaves no room; its
// entry has none. docs/archive-format.md describes every byte.
inline constexpr size_t kExtrasOffset = 208;
inline constexpr size_t kMaxPathWithExtras = kExtrasOffset - 1;
inline constexpr char kExtrasTag[4] = {'V', 'X', 'E', '1'};

enum : uint32_t {
  kExtraMode = 0x1,      // mode, owner and group are set
  kExtraTime = 0x2,      // write_seconds and write_nanoseconds are set
  kExtraChecksum = 0x4,  // checksum is set (files and links)
};
// The POSIX type bits of mode and the type of a link entry.
inline constexpr uint32_t kModeTypeMask = 0170000;
inline constexpr uint32_t kModeLink = 0120000;

#pragma pack(push, 1)
struct EntryExtras {
  char tag[4];  // kExtrasTag
  uint32_t flags;
  uint32_t mode;   // POSIX st_mode: type and permission bits
  uint32_t owner;  // user id
  uint32_t group;  // group id
  uint32_t write_nanoseconds;
  int64_t write_seconds;  // since 1970-01-01 UTC
  uint64_t checksum;      // XXH64, seed 0, over the entry's data block
  uint32_t reserved;      // 0
  uint32_t check;         // crc32 over the 44 bytes before it
};
#pragma pack(pop)

static_assert(sizeof(EntryExtras) == sizeof(BackFileHeader::path) - kExtrasOffset,
              "EntryExtras fills the path field's tail");
static_assert(offsetof(EntryExtras, write_seconds) == 24, "write seconds");
static_assert(offsetof(EntryExtras, checksum) == 32, "checksum");
static_assert(offsetof(EntryExtras, check) == 44, "check value");

}  // namespace vornu

#endif  // VORNU_CORE_ARCHIVE_FORMAT_H_
