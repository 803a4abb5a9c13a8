// Paths beyond the ANSI calls' 260 characters on Win32: such a path is
// turned into UTF-16 from the ANSI code page, made absolute and given the
// \\?\ prefix, and handed to the wide call. Shorter paths go to the ANSI
// calls as before, so their meaning does not change.
#include <cstdio>
#include <cstring>
#include <string>

#include "windows_internal.h"

namespace kelpra {

namespace {

// The ANSI calls stop at MAX_PATH; CreateDirectory already 12 earlier.
constexpr size_t kShortPathLimit = MAX_PATH - 12;

std::wstring Wide(const char* text) {
  const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), length);
  wide.resize(static_cast<size_t>(length - 1));
  return wide;
}

// ANSI form of a wide name into out (size bytes): false when it has no
// exact form there or does not fit.
bool Narrow(const wchar_t* wide, char* out, size_t size) {
  BOOL defaulted = FALSE;
  const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, out,
                                         static_cast<int>(size), nullptr, &defaulted);
  return length > 0 && defaulted == FALSE;
}

// The ANSI find data of a wide one; a name with no exact ANSI form gets a
// '?', as the ANSI call itself gives it, so that the search leaves it out.
void ToAnsi(const WIN32_FIND_DATAW& wide, WIN32_FIND_DATAA* out) {
  WIN32_FIND_DATAA data{};
  data.dwFileAttributes = wide.dwFileAttributes;
  data.ftCreationTime = wide.ftCreationTime;
  data.ftLastAccessTime = wide.ftLastAccessTime;
  data.ftLastWriteTime = wide.ftLastWriteTime;
  data.nFileSizeHigh = wide.nFileSizeHigh;
  data.nFileSizeLow = wide.nFileSizeLow;
  data.dwReserved0 = wide.dwReserved0;
  data.dwReserved1 = wide.dwReserved1;
  if (!Narrow(wide.cFileName, data.cFileName, sizeof data.cFileName)) {
    std::strcpy(data.cFileName, "?");
  }
  if (!Narrow(wide.cAlternateFileName, data.cAlternateFileName, sizeof data.cAlternateFileName)) {
    data.cAlternateFileName[0] = '\0';
  }
  *out = data;
}

}  // namespace

bool IsLongPath(const char* path) {
  return path != nullptr && std::strlen(path) >= kShortPathLimit;
}

std::wstring LongWidePath(const char* path) {
  const std::wstring wide = Wide(path);
  if (wide.empty()) return wide;
  const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return std::wstring();
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) return std::wstring();
  full.resize(written);
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

DWORD LongGetFileAttributes(const char* path) {
  if (!IsLongPath(path)) return GetFileAttributesA(path);
  return GetFileAttributesW(LongWidePath(path).c_str());
}

BOOL LongGetFileAttributesEx(const char* path, WIN32_FILE_ATTRIBUTE_DATA* data) {
  if (!IsLongPath(path)) return GetFileAttributesExA(path, GetFileExInfoStandard, data);
  return GetFileAttributesExW(LongWidePath(path).c_str(), GetFileExInfoStandard, data);
}

BOOL LongDeleteFile(const char* path) {
  if (!IsLongPath(path)) return DeleteFileA(path);
  return DeleteFileW(LongWidePath(path).c_str());
}

BOOL LongRemoveDirectory(const char* path) {
  if (!IsLongPath(path)) return RemoveDirectoryA(path);
  return RemoveDirectoryW(LongWidePath(path).c_str());
}

BOOL LongCreateDirectory(const char* path, LPSECURITY_ATTRIBUTES security) {
  if (!IsLongPath(path)) return CreateDirectoryA(path, security);
  return CreateDirectoryW(LongWidePath(path).c_str(), security);
}

HANDLE LongCreateFile(const char* path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                      DWORD disposition, DWORD flags, HANDLE templ) {
  if (!IsLongPath(path)) {
    return CreateFileA(path, access, share, security, disposition, flags, templ);
  }
  return CreateFileW(LongWidePath(path).c_str(), access, share, security, disposition, flags,
                     templ);
}

BOOL LongMoveFileEx(const char* from, const char* to, DWORD flags) {
  if (!IsLongPath(from) && !IsLongPath(to)) return MoveFileExA(from, to, flags);
  return MoveFileExW(LongWidePath(from).c_str(), LongWidePath(to).c_str(), flags);
}

HANDLE LongFindFirstFile(const char* pattern, WIN32_FIND_DATAA* found) {
  if (!IsLongPath(pattern)) return FindFirstFileA(pattern, found);
  WIN32_FIND_DATAW wide{};
  const HANDLE search = FindFirstFileW(LongWidePath(pattern).c_str(), &wide);
  if (search != INVALID_HANDLE_VALUE) ToAnsi(wide, found);
  return search;
}

BOOL LongFindNextFile(HANDLE search, WIN32_FIND_DATAA* found) {
  // A search handle serves either call; the wide one reads every name.
  WIN32_FIND_DATAW wide{};
  if (!FindNextFileW(search, &wide)) return FALSE;
  ToAnsi(wide, found);
  return TRUE;
}

FILE* LongOpenFile(const char* path, const char* mode) {
  if (!IsLongPath(path)) return std::fopen(path, mode);
  return _wfopen(LongWidePath(path).c_str(), Wide(mode).c_str());
}

}  // namespace kelpra
