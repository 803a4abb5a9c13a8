// Reading a .bkp archive without the module: `vornu archive ls` and
// `vornu archive check`.
#ifndef VORNU_TOOLS_VORNU_ARCHIVE_INSPECT_H_
#define VORNU_TOOLS_VORNU_ARCHIVE_INSPECT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vornu::cli {

struct ArchiveEntry {
  std::string path;  // UTF-8, backslash-separated as stored
  bool directory = false;
  uint64_t size = 0;
  std::string modified;  // "YYYY-MM-DD HH:MM:SS", local time of the writer
  bool checksum_ok = false;
  // What the path field's tail keeps (docs/archive-format.md), when it does.
  bool has_extras = false;
  uint32_t mode = 0;  // POSIX st_mode; 0 when not kept
  bool link = false;
  bool content_checked = false;  // its data was read and hashed
  bool content_ok = true;
};

struct ArchiveReport {
  bool opened = false;
  bool version_ok = false;
  int32_t count = 0;  // as the archive announces it
  std::vector<ArchiveEntry> entries;
  std::vector<std::string> problems;  // empty: the archive is whole
};

// Reads every header and steps over every data block, checking sizes and
// path checksums; stops at the first damage it cannot read past. With
// data set, also reads every data block that has a content checksum and
// reports each one that does not match.
ArchiveReport InspectArchive(const std::string& path, bool data = false);

int CmdArchiveList(const std::string& path, bool json);
// data: verify content checksums too (the default); false: headers only.
int CmdArchiveCheck(const std::string& path, bool json, bool data = true);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_ARCHIVE_INSPECT_H_
