// Files, directories and disks on Win32: the ANSI calls, which take '/' as
// well as '\\' and read paths in the ANSI code page (936 on the hosts served).
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "windows_internal.h"

namespace kelpra {

// Removes, creates, opens, replaces and measures files and directories through Win32, and writes,
// dates and closes output files. Paths are walked by whole GBK characters, since the second byte
// of one may equal '\\'; RootLength finds the part that must survive, and the trimming, creating,
// deleting and drive calls build on it. Removal runs from delete_path into RemoveEntry and
// RemoveContents, which call each other down the tree. The sys_Out calls share a SysOutFile whose
// stream owns the handle; sys_OutClose must come last, as it frees the object.
size_t RootLength(const std::string& path) {
  // "C:\a" gives 3, while "C:a", which is relative to the current directory of C:, gives 2.
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // "\\server\share\": the two names and their separators.
    size_t at = 2;
    // For "\\server\share\dir" the first pass ends at 9 and the second at 15, just after the
    // separator that follows the share.
    for (int names = 0; names < 2 && at < path.size(); ++names) {
      while (at < path.size() && !IsSeparator(path[at])) at += GbkCharLength(path.c_str() + at);
      if (at < path.size()) ++at;
    }
    // A character step can be longer than one byte, so the result is held to the length of the
    // text.
    return std::min(at, path.size());
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

// Scans forward and remembers the end of the last character that is no separator; looking back
// from the end could take the second byte of a GBK character for a '\\'. "C:\a\\" becomes "C:\a",
// and "C:\" stays whole because keep starts at the root.
std::string WithoutTrailingSeparators(const std::string& path) {
  const size_t root = RootLength(path);
  size_t keep = root;
  for (size_t at = root; at < path.size();) {
    const size_t length = GbkCharLength(path.c_str() + at);
    at += length;
    if (length > 1 || !IsSeparator(path[at - 1])) keep = at;
  }
  return path.substr(0, keep);
}

// Tries a plain deletion first. Only an existing, read-only entry that is no directory goes on to
// the second way, where one handle serves for clearing the attribute, deleting and, if need be,
// restoring.
bool DeleteFileClearingReadOnly(const char* path) {
  if (kelpra::LongDeleteFile(path)) return true;
  const DWORD attributes = kelpra::LongGetFileAttributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  // The open asks for the rights a deletion needs, so the system's own
  // check says whether the caller may delete it; a handle open elsewhere
  // without FILE_SHARE_DELETE refuses it here, before anything changed.
  HANDLE file =
      kelpra::LongCreateFile(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // The handle is opened with FILE_FLAG_OPEN_REPARSE_POINT, so for a link both the attribute
  // change and the deletion below act on the link and not on its target.
  if (file == INVALID_HANDLE_VALUE) return false;
  FILE_BASIC_INFO basic{};
  bool deleted = false;
  if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) {
    const DWORD kept = basic.FileAttributes;
    basic.FileAttributes = kept & ~FILE_ATTRIBUTE_READONLY;
    // Zero in this field tells the system to leave the attributes alone, so a file whose only
    // attribute was read-only would keep it. FILE_ATTRIBUTE_NORMAL states "none" explicitly.
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic)) {
      FILE_DISPOSITION_INFO disposition{};
      disposition.DeleteFile = TRUE;
      deleted = SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                           sizeof disposition) != 0;
      // A file that could not be deleted gets its read-only attribute back, so a failed call
      // leaves it as it was found.
      if (!deleted) {
        basic.FileAttributes = kept;
        SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic);
      }
    }
  }
  // The disposition only marks the file; it goes once its last handle is closed, so this close is
  // part of the deletion.
  CloseHandle(file);
  return deleted;
}

}  // namespace kelpra

namespace {

bool IsDirectoryLink(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Declared ahead because RemoveContents and RemoveEntry recurse into each other.
bool RemoveEntry(const std::string& path, DWORD attributes);

// Empties a real directory. Every entry is tried; true when all went.
bool RemoveContents(const std::string& dir) {
  WIN32_FIND_DATAA found{};
  HANDLE search = kelpra::LongFindFirstFile((dir + "\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool removed_all = true;
  do {
    // Following these two would lead back into this directory or up into its parent.
    if (std::strcmp(found.cFileName, ".") == 0 || std::strcmp(found.cFileName, "..") == 0) continue;
    // The attributes come from the search itself, so a link is recognised by its reparse bit
    // without another query. One failure is remembered, but the rest are still tried.
    if (!RemoveEntry(dir + "\\" + found.cFileName, found.dwFileAttributes)) removed_all = false;
  } while (kelpra::LongFindNextFile(search, &found));
  FindClose(search);
  return removed_all;
}

// Descends only into real directories: a symbolic link or junction (a
// reparse point) is removed itself, and what it points to is never reached.
bool RemoveEntry(const std::string& path, DWORD attributes) {
  if (IsDirectoryLink(attributes)) return kelpra::LongRemoveDirectory(path.c_str()) != 0;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return kelpra::LongDeleteFile(path.c_str()) != 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return kelpra::LongDeleteFile(path.c_str()) != 0;
  const bool emptied = RemoveContents(path);
  // The directory is tried even when something inside it failed to go, and the result is true only
  // if both steps worked. The order of the operands matters: with emptied first, the removal would
  // be skipped after a failure.
  return kelpra::LongRemoveDirectory(path.c_str()) != 0 && emptied;
}

}  // namespace

extern "C" KELPRA_API int32_t sys_DeleteFile(const char* path) {
  if (path == nullptr) return -1;
  // A link to a directory is removed as a directory entry; its target stays.
  const DWORD attributes = kelpra::LongGetFileAttributes(path);
  // INVALID_FILE_ATTRIBUTES has all bits set and would pass for a directory link, so it is ruled
  // out first.
  if (attributes != INVALID_FILE_ATTRIBUTES && IsDirectoryLink(attributes)) {
    return kelpra::LongRemoveDirectory(path) ? 0 : -1;
  }
  return kelpra::LongDeleteFile(path) ? 0 : -1;
}

extern "C" KELPRA_API int32_t sys_RemoveDirectory(const char* path) {
  return path != nullptr && kelpra::LongRemoveDirectory(path) ? 0 : -1;
}

extern "C" KELPRA_API int32_t delete_path(const char* path) {
  if (path == nullptr) return -1;
  try {
    // Trimming comes before the root test: "C:\\\" is cut to "C:\", whose length 3 equals its root
    // and is refused below. A bare share such as "\\server\share" and an empty path are refused by
    // the same comparison.
    const std::string target = kelpra::WithoutTrailingSeparators(path);
    if (target.size() <= kelpra::RootLength(target)) return -1;  // never a whole drive
    const DWORD attributes = kelpra::LongGetFileAttributes(target.c_str());
    // A path that does not exist is a failure here, not a deletion already done.
    if (attributes == INVALID_FILE_ATTRIBUTES) return -1;
    return RemoveEntry(target, attributes) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t create_path(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  try {
    const std::string target = kelpra::WithoutTrailingSeparators(path);
    // Each parent in turn; failures (mostly "exists") are judged by the end state.
    for (size_t at = kelpra::RootLength(target); at < target.size();) {
      const size_t length = kelpra::GbkCharLength(target.c_str() + at);
      if (length == 1 && kelpra::IsSeparator(target[at]) && at > 0 &&
          !kelpra::IsSeparator(target[at - 1])) {
        // For "C:\a\b" the walk starts after the root at 3 and creates "C:\a" at the separator at
        // 4. In a run of separators only the first one counts.
        kelpra::LongCreateDirectory(target.substr(0, at).c_str(), nullptr);
      }
      at += length;
    }
    // The trimmed target has no separator after its last name, so the loop never creates that one.
    kelpra::LongCreateDirectory(target.c_str(), nullptr);
    const DWORD attributes = kelpra::LongGetFileAttributes(target.c_str());
    // A file already bearing the name leaves attributes without the directory bit and gives -1; a
    // directory that was there before gives 0.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
               ? 0
               : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t is_file_exist(const char* path) {
  // Having attributes is the whole test, so a directory gives 1 as well as a file.
  return path != nullptr && kelpra::LongGetFileAttributes(path) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

extern "C" KELPRA_API int32_t sys_GetCurrentPath(char* out, int32_t size) {
  try {
    std::string buffer(MAX_PATH, '\0');
    DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    // On success the call returns the length without the terminating zero, which is below the
    // buffer size. If the buffer is too small it returns the size needed, so a value at or above
    // the size means "try again".
    if (length >= buffer.size()) {
      buffer.resize(length + 1);
      length = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    }
    // The directory belongs to the whole process and may have changed to a longer one between the
    // two calls, so the second result is checked for size as well as for failure.
    if (length == 0 || length >= buffer.size()) return -1;
    buffer.resize(length);
    // "C:\" becomes "C:", so that "\data\..." can follow it.
    std::string current = kelpra::WithoutTrailingSeparators(buffer);
    // Only a root can still end in a separator after the trimming. The size test keeps a lone "\"
    // from becoming empty.
    if (current.size() > 1 && current.size() == kelpra::RootLength(current) &&
        kelpra::IsSeparator(current.back())) {
      current.pop_back();
    }
    return kelpra::CopyOut(current, out, size) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t sys_GetPathDrive(const char* path, char* out, int32_t size) {
  // The drive is the first two characters ("C:"), or the share of a UNC
  // path ("\\server\share"); callers compare drive texts without regard
  // to case.
  if (path == nullptr || path[0] == '\0' || path[1] == '\0') return -1;
  try {
    const std::string text = path;
    if (kelpra::IsSeparator(text[0]) && kelpra::IsSeparator(text[1])) {
      // "\\server\share\dir" is cut to "\\server\share\", and the next line drops the last
      // separator.
      std::string share = text.substr(0, kelpra::RootLength(text));
      if (kelpra::IsSeparator(share.back())) share.pop_back();
      // Both names are needed: "\\server" alone names no disk.
      const size_t server_end = share.find_first_of("\\/", 2);
      // Three cases fail: no separator after the server, an empty server name, and an empty share.
      // "\\server\\" is the last kind: it arrives here as "\\server\", with the separator at 8 and
      // nothing behind it.
      if (server_end == std::string::npos || server_end == 2 || server_end + 1 >= share.size()) {
        return -1;
      }
      return kelpra::CopyOut(share, out, size) ? 0 : -1;
    }
    return kelpra::CopyOut(std::string_view(path, 2), out, size) ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

extern "C" KELPRA_API int32_t sys_GetDiskSpace(const char* drive, uint64_t* total,
                                               uint64_t* free_bytes) {
  if (drive == nullptr || total == nullptr || free_bytes == nullptr) return -1;
  try {
    std::string directory = drive;
    // "C:" alone names the current directory of C:; its root is meant. A
    // UNC share is named by its root with the trailing separator.
    if ((directory.size() == 2 && directory[1] == ':') ||
        (directory.size() > 2 && directory.size() == kelpra::RootLength(directory) &&
         !kelpra::IsSeparator(directory.back()))) {
      // "C:" becomes "C:\" and "\\server\share" becomes "\\server\share\". A longer path is passed
      // on as given.
      directory += '\\';
    }
    ULARGE_INTEGER available{};
    ULARGE_INTEGER size{};
    // The first figure is what the calling user may still use, which a quota can make smaller than
    // the free space of the disk. Both go to locals first, so a failure leaves the caller's values
    // untouched.
    if (!GetDiskFreeSpaceExA(directory.c_str(), &available, &size, nullptr)) return -1;
    *total = size.QuadPart;
    *free_bytes = available.QuadPart;
    return 0;
  } catch (...) {
    return -1;
  }
}

FILE* kelpra::NativeOpenFile(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  return kelpra::LongOpenFile(path, mode);
}

// The share mode of 0 keeps others from opening the file until the returned stream is closed.
FILE* kelpra::NativeCreateNewFile(const char* path) {
  if (path == nullptr) return nullptr;
  // CREATE_NEW fails on any existing name, a reparse point included.
  const HANDLE handle = kelpra::LongCreateFile(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // From here on the descriptor owns the handle, and after _fdopen the stream owns the descriptor.
  // Each failure path therefore closes just the outermost owner: CloseHandle before this step
  // succeeds, _close after it.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
  if (fd == -1) {
    CloseHandle(handle);
    return nullptr;
  }
  FILE* stream = _fdopen(fd, "wb");
  if (stream == nullptr) _close(fd);
  return stream;
}

// Two buffers are emptied in order: fflush hands the stream's bytes to the system, then
// FlushFileBuffers sends the system's to the disk. The other way round, the stream's last bytes
// would miss the disk.
int32_t kelpra::NativeFlushFile(FILE* file) {
  if (file == nullptr || std::fflush(file) != 0) return -1;
  const intptr_t native = _get_osfhandle(_fileno(file));
  if (native == -1) return -1;
  return FlushFileBuffers(reinterpret_cast<HANDLE>(native)) ? 0 : -1;
}

// The flags do not include MOVEFILE_COPY_ALLOWED, so a replacement across volumes fails instead of
// turning into a copy.
int32_t kelpra::NativeReplaceFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return -1;
  // Write-through: the call returns once the rename is on the disk.
  return kelpra::LongMoveFileEx(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0
                                                                                              : -1;
}

extern "C" KELPRA_API int32_t sys_SeekFile(FILE* file, int64_t offset, int32_t origin) {
  if (file == nullptr) return -1;
  // long has 32 bits on Windows, so plain fseek could not take offsets of 2 GiB and more.
  return _fseeki64(file, offset, origin) == 0 ? 0 : -1;
}

extern "C" KELPRA_API int32_t sys_SetEndOfFile(FILE* file) {
  // Buffered bytes must reach the file before its end is set; written later, they could make it
  // longer again.
  if (file == nullptr || std::fflush(file) != 0) return -1;
  const int64_t end = _ftelli64(file);
  const intptr_t native = _get_osfhandle(_fileno(file));
  if (end < 0 || native == -1) return -1;
  // The stream's position is where the system's file pointer now stands.
  LARGE_INTEGER position{};
  position.QuadPart = end;
  const auto handle = reinterpret_cast<HANDLE>(native);
  return SetFilePointerEx(handle, position, nullptr, FILE_BEGIN) && SetEndOfFile(handle) ? 0 : -1;
}

bool kelpra::SetInfoTimes(HANDLE handle, const SysFileInfo& info, const SysTime* last_access) {
  FILETIME accessed{};
  const bool access = last_access != nullptr && kelpra::FromSysTime(*last_access, &accessed);
  FILETIME written{};
  const bool write = (info.known & KELPRA_INFO_TIME) != 0;
  if (write) {
    // 100 ns steps since 1601-01-01 UTC; 11,644,473,600 s lie before 1970.
    const int64_t ticks =
        (info.write_seconds + 11644473600LL) * 10000000LL + info.write_nanoseconds / 100;
    // A time before 1601 has no FILETIME. Second 0 of 1970 gives 116444736000000000 ticks, and the
    // nanoseconds are cut to whole steps, so 150 ns adds 1.
    if (ticks < 0) return false;
    written = FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  }
  // With nothing to set, the call succeeds without touching the handle.
  if (!access && !write) return true;
  // A null pointer leaves that time as it is; the creation time is never changed here.
  return SetFileTime(handle, nullptr, access ? &accessed : nullptr, write ? &written : nullptr) !=
         0;
}

namespace {

// The handle is only borrowed: the stream still owns it, and callers must not close it.
HANDLE HandleOf(FILE* stream) {
  const intptr_t native = _get_osfhandle(_fileno(stream));
  return native == -1 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(native);
}

}  // namespace

extern "C" KELPRA_API int32_t sys_OutWrite(SysOutFile* file, const void* data, size_t size) {
  if (file == nullptr) return -1;
  // A size of 0 succeeds without looking at data. Success may only mean that the bytes are in the
  // stream's buffer, so a full disk can first show up in a later flush or in sys_OutClose.
  return size == 0 || std::fwrite(data, 1, size, file->stream) == size ? 0 : -1;
}

// The stream is flushed before the times are set, because bytes written afterwards would move the
// last-write time again.
extern "C" KELPRA_API int32_t sys_OutSetInfo(SysOutFile* file, const SysFileInfo* info,
                                             const SysTime* last_access, int32_t /*set_owner*/) {
  // No mode or owner here: the times go on the handle.
  if (file == nullptr || info == nullptr || std::fflush(file->stream) != 0) return -1;
  const HANDLE handle = HandleOf(file->stream);
  return handle != INVALID_HANDLE_VALUE && kelpra::SetInfoTimes(handle, *info, last_access) ? 0
                                                                                            : -1;
}

extern "C" KELPRA_API int32_t sys_OutSetTime(SysOutFile* file, const SysTime* creation,
                                             const SysTime* last_access,
                                             const SysTime* last_write) {
  if (file == nullptr || std::fflush(file->stream) != 0) return -1;
  FILETIME times[3]{};
  const SysTime* given[3] = {creation, last_access, last_write};
  // All the given times are converted before the file is touched, so one that cannot be converted
  // leaves all three unchanged.
  for (int i = 0; i < 3; ++i) {
    if (given[i] != nullptr && !kelpra::FromSysTime(*given[i], &times[i])) return -1;
  }
  const HANDLE handle = HandleOf(file->stream);
  return handle != INVALID_HANDLE_VALUE &&
                 SetFileTime(handle, creation != nullptr ? &times[0] : nullptr,
                             last_access != nullptr ? &times[1] : nullptr,
                             last_write != nullptr ? &times[2] : nullptr) != 0
             ? 0
             : -1;
}

extern "C" KELPRA_API int32_t sys_OutClose(SysOutFile* file) {
  if (file == nullptr) return 0;
  // fclose writes out what is still buffered, so its status may be the first sign of a failed
  // write. The object is freed in either case and must not be used again, even after -1.
  const int status = std::fclose(file->stream);
  delete file;
  return status == 0 ? 0 : -1;
}

extern "C" KELPRA_API int32_t sys_CanSetOwner(void) { return 0; }
