// Directory search, attributes and file times on POSIX. Everything comes
// from lstat: a link is reported as itself and never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "posix_internal.h"

namespace kelpra {

bool ToSysTime(const timespec& time, SysTime* out) {
  tm local{};
  if (localtime_r(&time.tv_sec, &local) == nullptr) return false;
  // Clamped to what SYSTEMTIME can hold rather than hiding the file.
  const int year = std::clamp(local.tm_year + 1900, 1601, 30827);
  out->year = static_cast<uint16_t>(year);
  out->month = static_cast<uint16_t>(local.tm_mon + 1);
  out->day_of_week = static_cast<uint16_t>(local.tm_wday);
  out->day = static_cast<uint16_t>(local.tm_mday);
  out->hour = static_cast<uint16_t>(local.tm_hour);
  out->minute = static_cast<uint16_t>(local.tm_min);
  out->second = static_cast<uint16_t>(local.tm_sec);
  out->milliseconds = static_cast<uint16_t>(time.tv_nsec / 1000000);
  return true;
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

// The local zone's offset from UTC at a moment, in seconds east.
bool OffsetAt(time_t moment, long* offset) {
  tm local{};
  if (localtime_r(&moment, &local) == nullptr) return false;
  *offset = local.tm_gmtoff;
  return true;
}

}  // namespace

bool FromSysTime(const SysTime& time, timespec* out) {
  if (time.month < 1 || time.month > 12 || time.day < 1 || time.day > 31 || time.hour > 23 ||
      time.minute > 59 || time.second > 60 || time.milliseconds > 999) {
    return false;
  }
  // The fields read as UTC, then moved by the zone's offset at the moment
  // they name; a second look settles a moment on the other side of a
  // change of offset. localtime_r reads the zone rules once per process,
  // where mktime looks at the zone file again on every call.
  const int64_t as_utc = DaysFromCivil(time.year, time.month, time.day) * 86400 + time.hour * 3600 +
                         time.minute * 60 + time.second;
  long offset = 0;
  if (!OffsetAt(static_cast<time_t>(as_utc), &offset) ||
      !OffsetAt(static_cast<time_t>(as_utc - offset), &offset)) {
    return false;
  }
  out->tv_sec = static_cast<time_t>(as_utc - offset);
  out->tv_nsec = static_cast<long>(time.milliseconds) * 1000000L;
  return true;
}

uint32_t AttributesOf(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return KELPRA_ATTR_REPARSE_POINT;
  if (S_ISDIR(info.st_mode)) return KELPRA_ATTR_DIRECTORY;
  if (!S_ISREG(info.st_mode)) return KELPRA_ATTR_DEVICE;
  uint32_t attributes = KELPRA_ATTR_ARCHIVE;
  if ((info.st_mode & S_IWUSR) == 0) attributes |= KELPRA_ATTR_READONLY;
  return attributes;
}

SysFileInfo FileInfoOf(const struct stat& info) {
  SysFileInfo out{};
  out.device = static_cast<uint64_t>(info.st_dev);
  out.inode = static_cast<uint64_t>(info.st_ino);
  out.mode = static_cast<uint32_t>(info.st_mode);
  out.owner = static_cast<uint32_t>(info.st_uid);
  out.group = static_cast<uint32_t>(info.st_gid);
  out.write_seconds = static_cast<int64_t>(info.st_mtim.tv_sec);
  out.write_nanoseconds = static_cast<uint32_t>(info.st_mtim.tv_nsec);
  out.known = KELPRA_INFO_ID | KELPRA_INFO_POSIX | KELPRA_INFO_TIME;
  return out;
}

}  // namespace kelpra

namespace {

struct Search {
  kelpra::UniqueDir dir;
  struct stat last {};  // of the entry reported last
  std::string pattern;  // GBK, the last component of the search pattern
  bool match_all = false;
  int step = 0;                      // 0: ".", 1: "..", then the directory's own entries
  std::vector<std::string> skipped;  // names with no GBK form, shown escaped
};

// A name with no GBK form, for a message: ASCII kept, other bytes \xNN.
std::string Escaped(const char* name) {
  std::string shown;
  for (const char* at = name; *at != '\0'; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x80) {
      shown += *at;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      shown += hex;
    }
  }
  return shown;
}

// Fills found from one entry; false when the entry is to be skipped.
bool Describe(int dir_fd, const char* fs_name, const std::string& gbk_name, SysFindData* found,
              struct stat& info) {
  if (gbk_name.size() >= sizeof(found->name)) return false;
  // The entry may have vanished since readdir; then it is simply not there.
  if (fstatat(dir_fd, fs_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  SysTime written{};
  SysTime accessed{};
  if (!kelpra::ToSysTime(info.st_mtim, &written)) return false;
  if (info.st_atim.tv_sec == info.st_mtim.tv_sec) {
    // One local-time conversion for both (the common case of a file read
    // no later than written, on a relatime mount).
    accessed = written;
    accessed.milliseconds = static_cast<uint16_t>(info.st_atim.tv_nsec / 1000000);
  } else if (!kelpra::ToSysTime(info.st_atim, &accessed)) {
    return false;
  }
  // Filled in place, the name up to its end: a search reports a directory's
  // every entry through here.
  found->attributes = kelpra::AttributesOf(info);
  // No creation time is kept by stat: the write time stands in for it, as it
  // is the one time that survives copies and restores.
  found->creation_time = written;
  found->last_access_time = accessed;
  found->last_write_time = written;
  const uint64_t size = S_ISDIR(info.st_mode) ? 0 : static_cast<uint64_t>(info.st_size);
  found->size_high = static_cast<uint32_t>(size >> 32);
  found->size_low = static_cast<uint32_t>(size);
  found->reserved0 = 0;
  found->reserved1 = 0;
  std::memcpy(found->name, gbk_name.c_str(), gbk_name.size() + 1);
  std::memset(found->short_name, 0, sizeof found->short_name);
  std::memset(found->padding, 0, sizeof found->padding);
  return true;
}

bool Next(Search& search, SysFindData* found) {
  const int dir_fd = dirfd(search.dir.get());
  // "." and ".." first, as Windows lists them; readdir order is arbitrary.
  while (search.step < 2) {
    const char* name = search.step++ == 0 ? "." : "..";
    if ((search.match_all || kelpra::WildcardMatch(search.pattern.c_str(), name)) &&
        Describe(dir_fd, name, name, found, search.last)) {
      return true;
    }
  }
  while (const dirent* entry = readdir(search.dir.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    // A name that is not valid UTF-8 cannot be named by the module: skipped.
    const std::optional<std::string> name = kelpra::Utf8ToGbk(entry->d_name);
    if (!name) {
      if (search.match_all) search.skipped.push_back(Escaped(entry->d_name));
      continue;
    }
    if (!search.match_all && !kelpra::WildcardMatch(search.pattern.c_str(), name->c_str())) {
      continue;
    }
    if (Describe(dir_fd, entry->d_name, *name, found, search.last)) return true;
  }
  return false;
}

}  // namespace

namespace {

sys_handle FindFirst(const char* pattern, SysFindData* found, bool with_dots) {
  if (pattern == nullptr || found == nullptr) return KELPRA_INVALID;
  try {
    const char* sep = gbk_last_sep(pattern, 0);
    std::string dir_part = ".";
    if (sep != nullptr) dir_part.assign(pattern, sep == pattern ? 1 : sep - pattern);
    auto search = std::make_unique<Search>();
    search->pattern = sep == nullptr ? pattern : sep + 1;
    if (search->pattern.empty()) return KELPRA_INVALID;
    search->match_all = search->pattern == "*.*" || search->pattern == "*";
    if (!with_dots) search->step = 2;
    const std::optional<std::string> dir_path = kelpra::GbkToUtf8(dir_part);
    if (!dir_path) return KELPRA_INVALID;
    // opendir opens close-on-exec itself: two fcntl calls fewer than
    // fdopendir on a descriptor of our own.
    search->dir.reset(opendir(dir_path->c_str()));
    if (search->dir == nullptr) return KELPRA_INVALID;
    if (!Next(*search, found)) return KELPRA_INVALID;
    return reinterpret_cast<sys_handle>(search.release());
  } catch (...) {
    return KELPRA_INVALID;
  }
}

}  // namespace

extern "C" KELPRA_API sys_handle sys_FindFirstFile(const char* pattern, SysFindData* found) {
  return FindFirst(pattern, found, true);
}

extern "C" KELPRA_API sys_handle sys_FindFirstEntry(const char* pattern, SysFindData* found) {
  return FindFirst(pattern, found, false);
}

extern "C" KELPRA_API int32_t sys_FindNextFile(sys_handle search, SysFindData* found) {
  if (search == 0 || search == KELPRA_INVALID || found == nullptr) return 0;
  try {
    return Next(*reinterpret_cast<Search*>(search), found) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" KELPRA_API int32_t sys_FindClose(sys_handle search) {
  if (search == 0 || search == KELPRA_INVALID) return 0;
  delete reinterpret_cast<Search*>(search);
  return 1;
}

extern "C" KELPRA_API int32_t sys_FindTakeSkipped(sys_handle search, char* out, int32_t size) {
  if (search == 0 || search == KELPRA_INVALID || out == nullptr || size <= 0) return 0;
  std::vector<std::string>& skipped = reinterpret_cast<Search*>(search)->skipped;
  if (skipped.empty()) return 0;
  if (!kelpra::CopyOut(skipped.back(), out, size)) out[0] = '\0';
  skipped.pop_back();
  return 1;
}

extern "C" KELPRA_API int32_t sys_FindFileInfo(sys_handle search, SysFileInfo* info) {
  if (search == 0 || search == KELPRA_INVALID || info == nullptr) return -1;
  const struct stat& last = reinterpret_cast<Search*>(search)->last;
  *info = kelpra::FileInfoOf(last);
  return 0;
}

extern "C" KELPRA_API int32_t sys_GetFileInfo(const char* path, SysFileInfo* info) {
  if (info == nullptr) return -1;
  try {
    const std::optional<std::string> fs_path = kelpra::FsPath(path);
    struct stat found {};
    if (!fs_path || stat(fs_path->c_str(), &found) != 0) return -1;
    *info = kelpra::FileInfoOf(found);
    return 0;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API uint32_t sys_GetFileAttribute(const char* path) {
  try {
    const std::optional<std::string> fs_path = kelpra::FsPath(path);
    struct stat info {};
    if (!fs_path || lstat(fs_path->c_str(), &info) != 0) return 0;
    return kelpra::AttributesOf(info);
  } catch (...) {
    return 0;
  }
}

extern "C" KELPRA_API int32_t sys_GetFileDevice(const char* path, uint64_t* device) {
  if (device == nullptr) return -1;
  try {
    const std::optional<std::string> fs_path = kelpra::FsPath(path);
    struct stat info {};
    if (!fs_path || lstat(fs_path->c_str(), &info) != 0) return -1;
    *device = static_cast<uint64_t>(info.st_dev);
    return 0;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t sys_SetFileTime(const char* path, const SysTime* /*creation*/,
                                              const SysTime* last_access,
                                              const SysTime* last_write) {
  // Linux keeps no settable creation time; that argument is ignored.
  try {
    const std::optional<std::string> fs_path = kelpra::FsPath(path);
    if (!fs_path) return 0;
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (last_access != nullptr && !kelpra::FromSysTime(*last_access, &times[0])) return 0;
    if (last_write != nullptr && !kelpra::FromSysTime(*last_write, &times[1])) return 0;
    return utimensat(AT_FDCWD, fs_path->c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void kelpra::NativeLocalTime(SysTime* now) {
  if (now == nullptr) return;
  timespec clock{};
  clock_gettime(CLOCK_REALTIME, &clock);
  if (!kelpra::ToSysTime(clock, now)) *now = SysTime{};
}
