// The items a backup gathered, packed side by side until the archive is
// written: one small record each, their stored paths in blocks of text.
#ifndef VORNU_CORE_ARCHIVE_LIST_H_
#define VORNU_CORE_ARCHIVE_LIST_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "archive_format.h"
#include "kelpra.h"

namespace vornu {

// A SysTime in 64 bits: every field in the range a file time converts to
// (year up to 65535, milliseconds up to 1023) comes back as it was.
uint64_t PackTime(const SysTime& time);
SysTime UnpackTime(uint64_t packed);

// One gathered item: what its header and its additions are made of. Plain
// data, so that a block of them is not written before it is filled.
struct BackFile {
  enum : uint8_t { kDirectory = 0x1, kLink = 0x2 };

  uint64_t size;
  uint64_t device;
  uint64_t inode;
  int64_t write_seconds;
  uint64_t creation_time;  // packed SysTimes, local time
  uint64_t last_access_time;
  uint64_t last_write_time;
  uint32_t write_nanoseconds;
  uint32_t mode;
  uint32_t owner;
  uint32_t group;
  uint32_t path_at;     // where the stored path starts in the list's text
  uint8_t path_length;  // of the stored path, its zero excluded
  uint8_t known;        // KELPRA_INFO_* bits of the fields above
  uint8_t flags;

  bool is_directory() const { return (flags & kDirectory) != 0; }
  bool is_link() const { return (flags & kLink) != 0; }
  // What the search saw of it, for the identity check and the additions.
  SysFileInfo Info() const;
};
static_assert(sizeof(BackFile) == 80, "a gathered item takes 80 bytes beyond its path");

// The record of a search result and what the search saw of it beyond;
// path_at and path_length are set when it is added to a list.
BackFile MakeBackFile(const SysFindData& found, const SysFileInfo& info, bool link);

// The gathered items in the order added. Records and text grow in blocks
// that are never moved, so the list's memory is never held twice.
class BackFileList {
 public:
  // Adds item with its stored path (at most kMaxStoredPath bytes).
  void Add(BackFile item, std::string_view path);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const BackFile& operator[](size_t i) const {
    return items_[i / kItemsPerBlock][i % kItemsPerBlock];
  }
  std::string_view path(const BackFile& item) const {
    return std::string_view(text_[item.path_at / kTextBlock].get() + item.path_at % kTextBlock,
                            item.path_length);
  }
  // The archive header of item, as its fixed fields hold it (no additions).
  BackFileHeader Header(const BackFile& item) const;

 private:
  static constexpr size_t kItemsPerBlock = 4096;
  static constexpr size_t kTextBlock = size_t{64} << 10;

  // Room for length bytes of text that do not cross a block; returns its
  // offset.
  uint32_t Reserve(size_t length);
  BackFile& NewItem();

  std::vector<std::unique_ptr<BackFile[]>> items_;
  std::vector<std::unique_ptr<char[]>> text_;
  size_t count_ = 0;
  size_t text_end_ = 0;  // offset just after the last path stored
};

// Calls visit(item) in the order an archive holds the gathered items: every
// directory, then every file, each group in the order found; stops when
// visit returns false.
template <typename Visit>
void InArchiveOrder(const BackFileList& list, Visit visit) {
  for (const bool directories : {true, false}) {
    for (size_t i = 0; i < list.size(); ++i) {
      const BackFile& item = list[i];
      if (item.is_directory() != directories) continue;
      if (!visit(item)) return;
    }
  }
}

}  // namespace vornu

#endif  // VORNU_CORE_ARCHIVE_LIST_H_
