/*
 * Walks an archive from its 8-byte head through fixed-size entry headers, each followed by its
 * data unless it is a directory, and records what it finds in an ArchiveReport. InspectArchive
 * keeps its own offset beside the stream and checks each size against the file before it moves on.
 * Damage is noted as text in problems, and the walk ends early where the next header could no
 * longer be located. The two commands differ in their verdict: listing succeeds once the version
 * is right, checking only when there are no problems.
 */
#include "archive_inspect.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "console.h"
#include "host_system.h"
#include "kelpra.h"
#include "rule_view.h"

namespace vornu::cli {

namespace {

// The first 32-bit word of an archive; the number of entries follows it.
constexpr uint32_t kVersion = 2001;
constexpr size_t kHeaderSize = 320;
// Bytes for the path at the start of a header, terminator included; the additions share its end,
// from kExtrasAt on.
constexpr size_t kPathField = 256;
constexpr uint32_t kDirectoryKind = 0x10;
// The additions in the path field's tail.
constexpr size_t kExtrasAt = 208;
// Bits of Extras::flags that tell which of the other two fields may be used.
constexpr uint32_t kExtraMode = 0x1;
constexpr uint32_t kExtraChecksum = 0x4;
// Upper limit of the buffer, so that hashing a large file does not load it whole.
constexpr size_t kReadPiece = 1 << 20;

struct Extras {
  uint32_t flags = 0;
  uint32_t mode = 0;
  uint64_t checksum = 0;
};

// The tail's additions, when the path leaves room, the tag is there and the
// check value matches.
bool ReadExtras(const unsigned char* header, size_t path_length, Extras* out);

// Copies instead of casting, since a field inside a byte buffer need not be aligned for T.
template <typename T>
T Load(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);  // little-endian on every host we build for
  return value;
}

// Reads 16-bit numbers and passes over the one at offset 4. The words 2024, 3, (skipped), 9, 7, 5,
// 2 give "2024-03-09 07:05:02". Six numbers of five digits and their separators take 35
// characters, so text cannot overflow.
std::string TimeText(const unsigned char* time) {
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", Load<uint16_t>(time),
                Load<uint16_t>(time + 2), Load<uint16_t>(time + 6), Load<uint16_t>(time + 8),
                Load<uint16_t>(time + 10), Load<uint16_t>(time + 12));
  return text;
}

// content_ok starts as true and turns false only in a content check, so an entry whose data was
// not hashed shows true as well.
nlohmann::json ToJson(const ArchiveReport& report) {
  nlohmann::json entries = nlohmann::json::array();
  for (const ArchiveEntry& e : report.entries) {
    entries.push_back({{"path", e.path},
                       {"kind", e.directory ? "directory" : "file"},
                       {"size", e.size},
                       {"modified", e.modified},
                       {"checksum_ok", e.checksum_ok},
                       {"link", e.link},
                       {"mode", e.mode},
                       {"content_ok", e.content_ok}});
  }
  return {{"count", report.count},
          {"entries", entries},
          {"problems", report.problems},
          {"whole", report.problems.empty()}};
}

// The tail is 48 bytes: the tag, then flags at 4, mode at 8, the content checksum at 32, and at 44
// a CRC over the 44 bytes before it. A path of 207 bytes still fits, its terminator at 207; one of
// 208 would reach into the tail. On false, out is left as it was.
bool ReadExtras(const unsigned char* header, size_t path_length, Extras* out) {
  if (path_length >= kExtrasAt) return false;
  const unsigned char* tail = header + kExtrasAt;
  if (std::memcmp(tail, "VXE1", 4) != 0 || crc32(tail, 44) != Load<uint32_t>(tail + 44)) {
    return false;
  }
  out->flags = Load<uint32_t>(tail + 4);
  out->mode = Load<uint32_t>(tail + 8);
  out->checksum = Load<uint64_t>(tail + 32);
  return true;
}

// The XXH64 of the next size bytes of in; false when they are not all there.
bool HashData(std::ifstream& in, uint64_t size, uint64_t* value) {
  // The stream must stand at the start of the data. With 2.5 MiB the loop reads 1, 1 and 0.5 MiB;
  // with size 0 it reads nothing and gives the hash of no bytes.
  SysHash hash;
  sys_HashStart(&hash);
  std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(size, kReadPiece)));
  while (size > 0) {
    const auto want = static_cast<std::streamsize>(std::min<uint64_t>(size, piece.size()));
    if (!in.read(piece.data(), want)) return false;
    sys_HashAdd(&hash, piece.data(), static_cast<size_t>(want));
    size -= static_cast<uint64_t>(want);
  }
  *value = sys_HashValue(&hash);
  return true;
}

}  // namespace

ArchiveReport InspectArchive(const std::string& path, bool data) {
  ArchiveReport report;
  std::ifstream in(PathOfUtf8(path), std::ios::binary);
  if (!in) {
    report.problems.push_back("cannot open " + path);
    return report;
  }
  report.opened = true;
  in.seekg(0, std::ios::end);
  const uint64_t file_size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  unsigned char head[8];
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) {
    report.problems.push_back("too short for an archive");
    return report;
  }
  if (Load<uint32_t>(head) != kVersion) {
    report.problems.push_back("not an archive of version 2001");
    return report;
  }
  report.version_ok = true;
  // Taken as announced; zero or a negative count skips the loop, and what follows the head is then
  // reported as surplus.
  report.count = Load<int32_t>(head + 4);
  uint64_t offset = sizeof head;
  for (int32_t i = 0; i < report.count; ++i) {
    unsigned char header[kHeaderSize];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) {
      report.problems.push_back("short: " + std::to_string(i) + " of " +
                                std::to_string(report.count) + " entries present");
      return report;
    }
    offset += kHeaderSize;
    // Must come before the path is used as a C string, which would otherwise run on past its
    // field.
    const void* end = std::memchr(header, 0, kPathField);
    if (end == nullptr) {
      report.problems.push_back("entry " + std::to_string(i + 1) + ": path without terminator");
      return report;
    }
    const size_t length = static_cast<const unsigned char*>(end) - header;
    ArchiveEntry entry;
    entry.path = Utf8(reinterpret_cast<const char*>(header));
    entry.size = Load<uint64_t>(header + 256);
    entry.directory = (Load<uint32_t>(header + 264) & kDirectoryKind) != 0;
    // The CRC covers the path's bytes without the terminator.
    entry.checksum_ok =
        crc32(header, static_cast<uint32_t>(length)) == Load<uint32_t>(header + 268);
    entry.modified = TimeText(header + 304);
    Extras extras;
    if (ReadExtras(header, length, &extras)) {
      entry.has_extras = true;
      if ((extras.flags & kExtraMode) != 0) {
        entry.mode = extras.mode;
        // The mask keeps the file type bits of st_mode: 0120777 gives 0120000, a symbolic link.
        entry.link = !entry.directory && (extras.mode & 0170000) == 0120000;
      }
    }
    // Added before the checks below, so that a damaged entry still shows in the listing.
    report.entries.push_back(entry);
    if (!entry.checksum_ok) {
      report.problems.push_back("entry " + std::to_string(i + 1) + ": path checksum wrong (" +
                                entry.path + ")");
      return report;  // a damaged header: its size cannot be trusted either
    }
    if (entry.directory) continue;
    // The header was read, so offset is at most file_size and the subtraction cannot wrap; offset
    // + entry.size could, with a huge size.
    if (entry.size > file_size - offset) {
      report.problems.push_back("entry " + std::to_string(i + 1) + ": data cut short (" +
                                entry.path + ")");
      return report;
    }
    if (data && entry.has_extras && (extras.flags & kExtraChecksum) != 0) {
      uint64_t value = 0;
      report.entries.back().content_checked = true;
      if (!HashData(in, entry.size, &value) || value != extras.checksum) {
        report.entries.back().content_ok = false;
        report.problems.push_back("entry " + std::to_string(i + 1) + ": content checksum wrong (" +
                                  entry.path + ")");
      }
    }
    offset += entry.size;
    // A failed read leaves the stream in an error state in which seekg does nothing. The seek is
    // absolute, so it lands on the next header whether the data was hashed or skipped.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
  }
  if (offset != file_size) {
    report.problems.push_back(std::to_string(file_size - offset) +
                              " bytes after the last announced entry");
  }
  return report;
}

// An archive damaged further on is still listed up to the damage and gives 0; only one that cannot
// be opened, or whose head is wrong, gives 1.
int CmdArchiveList(const std::string& path, bool json) {
  const ArchiveReport report = InspectArchive(path);
  if (json) {
    WriteUtf8(stdout, ToJson(report).dump(2) + "\n");
  } else {
    std::vector<std::vector<std::string>> rows;
    for (const ArchiveEntry& e : report.entries) {
      rows.push_back({e.directory ? "dir" : "file", e.directory ? "-" : std::to_string(e.size),
                      e.modified, e.checksum_ok ? "ok" : "BAD", e.path});
    }
    if (!rows.empty()) {
      WriteText(stdout, FormatTable({"KIND", "SIZE", "MODIFIED", "CRC", "PATH"}, rows));
    }
    for (const std::string& problem : report.problems) {
      Err("vornu: %s: %s\n", path.c_str(), problem.c_str());
    }
  }
  return report.version_ok ? 0 : 1;
}

// With json the problems are part of the report on stdout, so nothing goes to stderr; the exit
// code is the same either way.
int CmdArchiveCheck(const std::string& path, bool json, bool data) {
  const ArchiveReport report = InspectArchive(path, data);
  if (json) {
    WriteUtf8(stdout, ToJson(report).dump(2) + "\n");
  } else if (report.problems.empty()) {
    Out("%s: whole, %d entries\n", path.c_str(), report.count);
  } else {
    for (const std::string& problem : report.problems) {
      Err("vornu: %s: %s\n", path.c_str(), problem.c_str());
    }
  }
  return report.problems.empty() ? 0 : 1;
}

}  // namespace vornu::cli
