// Paths given by rules on Win32: each prefix is looked at in turn, and a
// reparse point (link or junction) on the way is passed only when it and the
// directory that holds it are owned by the system, the administrators or
// this process's user. The ANSI calls resolve the rest themselves.
#include <aclapi.h>

#include <string>

#include "windows_internal.h"

namespace kelpra {

namespace {

// The owner of path itself (a reparse point is not followed); null when it
// cannot be read. Freed with LocalFree through *descriptor.
PSID OwnerOf(const std::string& path, PSECURITY_DESCRIPTOR* descriptor) {
  const HANDLE file = kelpra::LongCreateFile(
      path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  PSID owner = nullptr;
  const DWORD result = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, descriptor);
  CloseHandle(file);
  return result == ERROR_SUCCESS ? owner : nullptr;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return CreateWellKnownSid(type, nullptr, buffer, &size) != 0 && EqualSid(sid, buffer) != 0;
}

bool IsProcessUser(PSID sid) {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return false;
  BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  const bool same = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != 0 &&
                    EqualSid(sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != 0;
  CloseHandle(token);
  return same;
}

bool OwnedByTrusted(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const PSID owner = OwnerOf(path, &descriptor);
  const bool trusted =
      owner != nullptr && (IsWellKnown(owner, WinLocalSystemSid) ||
                           IsWellKnown(owner, WinBuiltinAdministratorsSid) || IsProcessUser(owner));
  if (descriptor != nullptr) LocalFree(descriptor);
  return trusted;
}

}  // namespace

int32_t CheckTrustedPath(const std::string& path, bool follow_last, std::string* refused) {
  const std::string whole = WithoutTrailingSeparators(path);
  const size_t root = RootLength(whole);
  std::string holder = whole.substr(0, root);
  size_t at = root;
  while (at < whole.size()) {
    size_t end = at;
    while (end < whole.size() && !IsSeparator(whole[end])) end += GbkCharLength(&whole[end]);
    if (end == at) {
      ++at;
      continue;
    }
    const std::string prefix = whole.substr(0, end);
    const DWORD attributes = kelpra::LongGetFileAttributes(prefix.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return KELPRA_PATH_MISSING;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      const bool last = end >= whole.size();
      if ((last && !follow_last) || !OwnedByTrusted(prefix) ||
          (!holder.empty() && !OwnedByTrusted(holder))) {
        if (refused != nullptr) *refused = prefix;
        return KELPRA_PATH_UNSAFE;
      }
    }
    holder = prefix;
    at = end;
  }
  const DWORD attributes = kelpra::LongGetFileAttributes(whole.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return KELPRA_PATH_MISSING;
  }
  return KELPRA_PATH_OK;
}

}  // namespace kelpra

extern "C" KELPRA_API int32_t sys_CheckPath(const char* path, int32_t follow_last, char* component,
                                            int32_t size) {
  if (path == nullptr || *path == '\0') return KELPRA_PATH_MISSING;
  try {
    std::string refused;
    const int32_t result = kelpra::CheckTrustedPath(path, follow_last != 0, &refused);
    if (result == KELPRA_PATH_UNSAFE && component != nullptr && size > 0 &&
        !kelpra::CopyOut(refused, component, size)) {
      component[0] = '\0';
    }
    return result;
  } catch (...) {
    return KELPRA_PATH_MISSING;
  }
}
