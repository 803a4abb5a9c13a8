// The structural check of an archive: every counted header present with a
// good path checksum, every file's data present, nothing after the last.
#include <cstring>

#include "archive.h"

namespace vornu {

bool IsWholeArchive(const char* path) {
  UniqueFile archive(sys_OpenFile(path, "rb"));
  if (archive == nullptr) return false;
  uint32_t version = 0;
  int32_t count = 0;
  if (std::fread(&version, sizeof(version), 1, archive.get()) != 1 || version != kArchiveVersion ||
      std::fread(&count, sizeof(count), 1, archive.get()) != 1 || count < 0) {
    return false;
  }
  uint64_t offset = 2 * sizeof(uint32_t);
  for (int32_t i = 0; i < count; ++i) {
    BackFileHeader header;
    if (sys_SeekFile(archive.get(), static_cast<int64_t>(offset), SEEK_SET) != 0 ||
        std::fread(&header, sizeof(header), 1, archive.get()) != 1) {
      return false;
    }
    const void* end = std::memchr(header.path, 0, sizeof(header.path));
    if (end == nullptr) return false;
    const auto length = static_cast<uint32_t>(static_cast<const char*>(end) - header.path);
    if (crc32(header.path, length) != header.path_crc) return false;
    offset += sizeof(header) + (header.is_directory() ? 0 : header.size());
  }
  // The file ends exactly where the last entry does: its last byte is there
  // and nothing follows.
  char byte = 0;
  return sys_SeekFile(archive.get(), static_cast<int64_t>(offset) - 1, SEEK_SET) == 0 &&
         std::fread(&byte, 1, 1, archive.get()) == 1 &&
         std::fread(&byte, 1, 1, archive.get()) == 0 && std::feof(archive.get()) != 0;
}

}  // namespace vornu
