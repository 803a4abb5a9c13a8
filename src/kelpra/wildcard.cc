// Name matching for directory searches where the platform does not do it.
#include <cstring>

#include "kelpra_internal.h"

namespace kelpra {

namespace {

bool SameChar(const char* a, size_t a_length, const char* b, size_t b_length) {
  return a_length == b_length && std::memcmp(a, b, a_length) == 0;
}

}  // namespace

// Greedy match with one backtrack point for the last '*'; linear in practice
// and never recursive, whatever the pattern.
bool WildcardMatch(const char* pattern, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    const size_t name_length = GbkCharLength(name);
    if (*pattern == '*') {
      star = ++pattern;
      resume = name;
      continue;
    }
    if (*pattern != '\0') {
      const size_t pattern_length = GbkCharLength(pattern);
      if (*pattern == '?' || SameChar(pattern, pattern_length, name, name_length)) {
        pattern += pattern_length;
        name += name_length;
        continue;
      }
    }
    if (star == nullptr) return false;
    pattern = star;
    resume += GbkCharLength(resume);
    name = resume;
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

}  // namespace kelpra

extern "C" KELPRA_API int32_t sys_MatchWildcard(const char* pattern, const char* text) {
  if (pattern == nullptr || text == nullptr) return 0;
  return kelpra::WildcardMatch(pattern, text) ? 1 : 0;
}
