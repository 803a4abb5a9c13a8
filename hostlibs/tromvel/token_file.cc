/*
 * Cuts one line ending off a token file's bytes and accepts what remains only within the length
 * limits.
 */
#include "token_file.h"

namespace tromvel {

std::optional<std::string> TokenFromFileBytes(std::string_view bytes) {
  if (bytes.size() >= kMaxTokenFile) return std::nullopt;
  if (bytes.ends_with('\n')) bytes.remove_suffix(1);
  if (bytes.ends_with('\r')) bytes.remove_suffix(1);
  if (bytes.empty() || bytes.size() > kMaxToken) return std::nullopt;
  return std::string(bytes);
}

}  // namespace tromvel
