// windows.h first: the other system headers need its definitions.
#include <windows.h>

#include <aclapi.h>

#include <memory>
#include <vector>

#include "host_system.h"
#include "rules_dir.h"

namespace vornu::cli {

namespace {

// The user this process runs as; empty when the system does not say.
std::vector<unsigned char> ProcessUser() {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool read = size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  return read ? user : std::vector<unsigned char>{};
}

}  // namespace

// As on POSIX, a link is refused and the file's owner must be the service's
// user or the system (SYSTEM, Administrators).
std::string RulesPathUntrusted(const std::filesystem::path& path) {
  const std::string name = Utf8Of(path);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return name + ": cannot be read";
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return name + " is a link";
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return name + ": its owner cannot be read";
  }
  const std::unique_ptr<void, decltype(&LocalFree)> held(descriptor, &LocalFree);
  const std::vector<unsigned char> user = ProcessUser();
  const bool ours =
      !user.empty() && EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
  if (ours || IsWellKnownSid(owner, WinLocalSystemSid) ||
      IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
    return "";
  }
  return name + " belongs to another user";
}

}  // namespace vornu::cli
