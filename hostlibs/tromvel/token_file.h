// The token of a TCP endpoint as its file holds it; the file's own checks
// (owner, permissions) are the platform's, in listener_<platform>.cc.
#ifndef VORNU_HOSTLIBS_TROMVEL_TOKEN_FILE_H_
#define VORNU_HOSTLIBS_TROMVEL_TOKEN_FILE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tromvel {

inline constexpr size_t kMaxToken = 256;
// Bytes read at most: a longer file holds no token.
inline constexpr size_t kMaxTokenFile = kMaxToken + 4;

// The token: the bytes without a final newline (or CR LF), 1..kMaxToken
// long; nullopt otherwise.
std::optional<std::string> TokenFromFileBytes(std::string_view bytes);

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_TOKEN_FILE_H_
