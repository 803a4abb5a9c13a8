// The items a backup gathered, packed side by side.
#include "archive_list.h"

#include <cstring>

#include "trace.h"

namespace vornu {

namespace {

// Field widths of a packed SysTime, lowest bits first.
struct TimeField {
  uint16_t SysTime::*field;
  unsigned bits;
};
// Both directions walk this table, so its order and widths are the layout. The widths add up to 55
// bits, leaving the top 9 of a packed value zero.
constexpr TimeField kTimeFields[] = {
    {&SysTime::milliseconds, 10}, {&SysTime::second, 6}, {&SysTime::minute, 6},
    {&SysTime::hour, 5},          {&SysTime::day, 5},    {&SysTime::day_of_week, 3},
    {&SysTime::month, 4},         {&SysTime::year, 16},
};

}  // namespace

uint64_t PackTime(const SysTime& time) {
  uint64_t packed = 0;
  unsigned at = 0;
  for (const TimeField& f : kTimeFields) {
    // The mask keeps a value too wide for its field from spilling into the next one; the excess
    // bits are dropped. Second 5 sits above the 10 millisecond bits and adds 5 << 10 = 5120.
    packed |= (uint64_t{time.*f.field} & ((uint64_t{1} << f.bits) - 1)) << at;
    at += f.bits;
  }
  return packed;
}

SysTime UnpackTime(uint64_t packed) {
  SysTime time{};
  unsigned at = 0;
  for (const TimeField& f : kTimeFields) {
    // After the shift the later fields still stand above this one, so the mask must cut them off:
    // (5120 >> 10) & 63 gives second 5 back.
    time.*f.field = static_cast<uint16_t>((packed >> at) & ((uint64_t{1} << f.bits) - 1));
    at += f.bits;
  }
  return time;
}

SysFileInfo BackFile::Info() const {
  SysFileInfo info{};
  info.device = device;
  info.inode = inode;
  info.mode = mode;
  info.owner = owner;
  info.group = group;
  info.write_nanoseconds = write_nanoseconds;
  info.write_seconds = write_seconds;
  info.known = known;
  return info;
}

BackFile MakeBackFile(const SysFindData& found, const SysFileInfo& info, bool link) {
  BackFile item{};
  const bool directory = (found.attributes & KELPRA_ATTR_DIRECTORY) != 0;
  item.size = (uint64_t{found.size_high} << 32) | found.size_low;
  item.device = info.device;
  item.inode = info.inode;
  item.write_seconds = info.write_seconds;
  item.creation_time = PackTime(found.creation_time);
  item.last_access_time = PackTime(found.last_access_time);
  item.last_write_time = PackTime(found.last_write_time);
  item.write_nanoseconds = info.write_nanoseconds;
  item.mode = info.mode;
  item.owner = info.owner;
  item.group = info.group;
  // Only the low 8 bits survive here, so a KELPRA_INFO_* bit above 0x80 would be lost.
  item.known = static_cast<uint8_t>(info.known);
  item.flags =
      static_cast<uint8_t>((directory ? BackFile::kDirectory : 0) | (link ? BackFile::kLink : 0));
  return item;
}

void BackFileList::Add(BackFile item, std::string_view path) {
  item.path_at = Reserve(path.size());
  // One byte is enough because kMaxStoredPath is 255; a longer path would wrap its length.
  item.path_length = static_cast<uint8_t>(path.size());
  std::memcpy(text_[item.path_at / kTextBlock].get() + item.path_at % kTextBlock, path.data(),
              path.size());
  // The record is counted last, so an allocation that throws on the way leaves size() unchanged.
  NewItem() = item;
}

uint32_t BackFileList::Reserve(size_t length) {
  if (text_.empty() || text_end_ % kTextBlock + length > kTextBlock) {
    // Not touched until written: only what the paths fill is resident.
    text_.emplace_back(new char[kTextBlock]);
    text_end_ = (text_.size() - 1) * kTextBlock;
  }
  const size_t at = text_end_;
  text_end_ += length;
  return static_cast<uint32_t>(at);
}

BackFile& BackFileList::NewItem() {
  // Item 0 opens the first block and item 4096 the second; the items between find theirs in place.
  if (count_ % kItemsPerBlock == 0 && count_ / kItemsPerBlock == items_.size()) {
    // The new records hold indeterminate values until Add assigns a whole item over each.
    items_.emplace_back(new BackFile[kItemsPerBlock]);
  }
  BackFile& item = items_[count_ / kItemsPerBlock][count_ % kItemsPerBlock];
  ++count_;
  return item;
}

BackFileHeader BackFileList::Header(const BackFile& item) const {
  BackFileHeader header;
  // Zeroes the path's terminator and the tail where additions may go; the copy below writes no
  // zero itself.
  std::memset(&header, 0, sizeof(header));
  const std::string_view stored = path(item);
  std::memcpy(header.path, stored.data(), stored.size());
  header.size_low = static_cast<uint32_t>(item.size);
  header.size_high = static_cast<uint32_t>(item.size >> 32);
  // A link gets kKindFile too, so the fixed fields alone don't tell it from a file.
  header.kind = item.is_directory() ? kKindDirectory : kKindFile;
  header.path_crc = crc32(header.path, static_cast<uint32_t>(stored.size()));
  header.creation_time = UnpackTime(item.creation_time);
  header.last_access_time = UnpackTime(item.last_access_time);
  header.last_write_time = UnpackTime(item.last_write_time);
  return header;
}

}  // namespace vornu
