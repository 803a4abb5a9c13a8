// Helpers shared by the Win32 implementation files; not exported.
#ifndef VORNU_KELPRA_WINDOWS_INTERNAL_H_
#define VORNU_KELPRA_WINDOWS_INTERNAL_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <string>

#include "kelpra.h"
#include "kelpra_internal.h"

namespace kelpra {

// Windows takes '/' for a separator as well as '\\'.
inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Bytes of a path that form its root: "C:\" (3), "C:" (2), "\" or "/" (1),
// "\\server\share\" for a UNC path; 0 for a relative path.
size_t RootLength(const std::string& path);

// "C:\a\b\\" -> "C:\a\b"; a root stays as it is. Steps over two-byte
// characters, so a trailing trail byte 0x5C is kept.
std::string WithoutTrailingSeparators(const std::string& path);

// As sys_CheckPath: KELPRA_PATH_OK, _MISSING or _UNSAFE (*refused, when not
// null, names the refused link).
int32_t CheckTrustedPath(const std::string& path, bool follow_last, std::string* refused);

// Deletes one file. A read-only one is deleted too when the caller could
// delete it anyway (the system grants it delete and attribute-write access
// on the file): the attribute is cleared and the file deleted through one
// handle, and put back when the deletion fails. False when the file stays.
bool DeleteFileClearingReadOnly(const char* path);

// The file calls for paths of any length (long_path_windows.cc): a path of
// MAX_PATH - 12 bytes or more goes to the wide call with the \\?\ prefix,
// anything shorter to the ANSI call as it is.
bool IsLongPath(const char* path);
std::wstring LongWidePath(const char* path);
DWORD LongGetFileAttributes(const char* path);
BOOL LongGetFileAttributesEx(const char* path, WIN32_FILE_ATTRIBUTE_DATA* data);
BOOL LongDeleteFile(const char* path);
BOOL LongRemoveDirectory(const char* path);
BOOL LongCreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security);
HANDLE LongCreateFile(const char* path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                      DWORD disposition, DWORD flags, HANDLE templ);
BOOL LongMoveFileEx(const char* from, const char* to, DWORD flags);
HANDLE LongFindFirstFile(const char* pattern, WIN32_FIND_DATAA* found);
BOOL LongFindNextFile(HANDLE search, WIN32_FIND_DATAA* found);
FILE* LongOpenFile(const char* path, const char* mode);

// Local-time SysTime of a file time and back; false when out of range.
bool ToSysTime(const FILETIME& time, SysTime* out);
bool FromSysTime(const SysTime& time, FILETIME* out);

// Sets the access time (last_access, may be null) and the write time of
// info (where KELPRA_INFO_TIME is known) on an open handle. False when a
// time is out of range or the system refused.
bool SetInfoTimes(HANDLE handle, const SysFileInfo& info, const SysTime* last_access);

}  // namespace kelpra

// A file being restored.
struct SysOutFile {
  FILE* stream;
};

static_assert(sizeof(SYSTEMTIME) == sizeof(SysTime), "SysTime is the SYSTEMTIME layout");

#endif  // VORNU_KELPRA_WINDOWS_INTERNAL_H_
