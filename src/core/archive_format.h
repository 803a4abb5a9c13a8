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

}  // namespace vornu

#endif  // VORNU_CORE_ARCHIVE_FORMAT_H_
