// A set of wildcard globs ('*', '?') matched against one text at a time, in
// time that grows with the kinds of glob rather than their number: literal
// texts and "*SUFFIX" / "PREFIX*" globs are looked up by their fixed part;
// only the others are tried one by one.
#ifndef VORNU_CORE_GLOB_INDEX_H_
#define VORNU_CORE_GLOB_INDEX_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vornu {

class GlobIndex {
 public:
  // Globs are GBK text; matching is sys_MatchWildcard's, case-sensitive.
  explicit GlobIndex(std::vector<std::string> globs);
  GlobIndex(const GlobIndex&) = delete;
  GlobIndex& operator=(const GlobIndex&) = delete;

  bool empty() const { return globs_.empty(); }
  bool Match(std::string_view text) const;

 private:
  // A glob with the literal text before its first and after its last
  // wildcard: a text that does not begin and end with them cannot match.
  struct Scanned {
    const std::string* pattern;
    std::string_view head;
    std::string_view tail;
  };
  // Fixed parts by length, each once: a text is looked up at each length.
  struct Affixes {
    std::unordered_map<std::string_view, const std::string*> by_text;
    std::vector<size_t> lengths;
  };
  static void AddAffix(Affixes& affixes, std::string_view fixed, const std::string* glob);
  static bool Confirm(const std::string& glob, std::string_view text);

  std::vector<std::string> globs_;  // never resized after construction: views point into it
  std::unordered_set<std::string_view> literals_;
  Affixes suffixes_;  // "*SUFFIX"
  Affixes prefixes_;  // "PREFIX*"
  std::vector<Scanned> scanned_;
};

}  // namespace vornu

#endif  // VORNU_CORE_GLOB_INDEX_H_
