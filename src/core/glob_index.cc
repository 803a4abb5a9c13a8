/*
 * Sorts each glob by where its wildcards stand, so that a text is tested with hash lookups first
 * and pattern matching last. The constructor files a glob as a literal, a suffix, a prefix or a
 * scanned pattern, and Match tries these in that order and stops at the first hit. The tables hold
 * views and pointers into globs_, whose strings must therefore stay unchanged.
 */
#include "glob_index.h"

#include <algorithm>

#include "kelpra.h"

namespace vornu {

namespace {

constexpr std::string_view kWildcards = "*?";

}  // namespace

GlobIndex::GlobIndex(std::vector<std::string> globs) : globs_(std::move(globs)) {
  for (const std::string& glob : globs_) {
    const std::string_view view(glob);
    const size_t first = view.find_first_of(kWildcards);
    if (first == std::string_view::npos) {
      literals_.insert(view);
      continue;
    }
    const size_t last = view.find_last_of(kWildcards);
    // A lone "*" also lands here, with an empty suffix of length 0 that fits every text.
    if (first == 0 && last == 0 && view[0] == '*') {
      AddAffix(suffixes_, view.substr(1), &glob);
    } else if (first == view.size() - 1 && view.back() == '*') {
      AddAffix(prefixes_, view.substr(0, first), &glob);
    } else {
      scanned_.push_back({&glob, view.substr(0, first), view.substr(last + 1)});
    }
  }
}

void GlobIndex::AddAffix(Affixes& affixes, std::string_view fixed, const std::string* glob) {
  if (!affixes.by_text.emplace(fixed, glob).second) return;  // the same glob twice
  if (std::find(affixes.lengths.begin(), affixes.lengths.end(), fixed.size()) ==
      affixes.lengths.end()) {
    affixes.lengths.push_back(fixed.size());
  }
}

// A fixed part found by its bytes may still begin inside a two-byte
// character of the text; the wildcard's own match decides.
bool GlobIndex::Confirm(const std::string& glob, std::string_view text) {
  // text is copied because a view need not be followed by the NUL that ends a C string.
  return sys_MatchWildcard(glob.c_str(), std::string(text).c_str()) != 0;
}

bool GlobIndex::Match(std::string_view text) const {
  if (literals_.contains(text)) return true;
  for (const size_t length : suffixes_.lengths) {
    if (length > text.size()) continue;
    const auto found = suffixes_.by_text.find(text.substr(text.size() - length));
    if (found != suffixes_.by_text.end() && Confirm(*found->second, text)) return true;
  }
  for (const size_t length : prefixes_.lengths) {
    if (length > text.size()) continue;
    const auto found = prefixes_.by_text.find(text.substr(0, length));
    if (found != prefixes_.by_text.end() && Confirm(*found->second, text)) return true;
  }
  for (const Scanned& glob : scanned_) {
    // The length test keeps head and tail from sharing bytes: "ab*ba" needs four, so "aba" is
    // skipped although it starts with "ab" and ends with "ba".
    if (text.size() < glob.head.size() + glob.tail.size() || !text.starts_with(glob.head) ||
        !text.ends_with(glob.tail)) {
      continue;
    }
    if (Confirm(*glob.pattern, text)) return true;
  }
  return false;
}

}  // namespace vornu
