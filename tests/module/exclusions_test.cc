// Exclusion globs as a rule's run matches them: literal names, suffix and
// prefix patterns (found through the index) and the rest, names and paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelpra.h"
#include "rule_ext.h"

namespace vornu {
namespace {

Exclusions Of(const std::vector<std::string>& globs) {
  RuleExtension ext;
  ext.excludes = globs;
  return Exclusions(ext);
}

std::string Native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = KELPRA_PATH_SEP;
  }
  return path;
}

TEST(ExclusionsTest, EveryKindOfGlobMatchesAsTheWildcardDoes) {
  // Many globs of each kind, so that the index rather than a scan decides.
  std::vector<std::string> globs;
  for (int i = 0; i < 300; ++i) {
    globs.push_back("keep" + std::to_string(i) + ".dat");
    globs.push_back("*.bak" + std::to_string(i));
    globs.push_back("cache" + std::to_string(i) + "*");
    globs.push_back("a" + std::to_string(i) + "?b*c");
  }
  globs.push_back("*");  // after 1,200 others: matches everything
  const Exclusions all = Of(globs);
  globs.pop_back();
  globs.push_back("logs/*/old");
  globs.push_back(
      "\xB0"
      "A.txt");  // a two-byte character whose trail byte is 'A'
  globs.push_back("*A.log");
  const Exclusions some = Of(globs);
  const Exclusions copy = some;  // run entries hold copies
  struct Case {
    const char* relative;
    const char* name;
    bool excluded;
  } cases[] = {
      {"keep7.dat", "keep7.dat", true},
      {"keep7.datx", "keep7.datx", false},
      {"x/keep299.dat", "keep299.dat", true},
      {"keep300.dat", "keep300.dat", false},
      {"f.bak12", "f.bak12", true},
      {".bak12", ".bak12", true},
      {"f.bak12x", "f.bak12x", false},
      {"cache5", "cache5", true},
      {"cache5-more", "cache5-more", true},
      {"xcache5", "xcache5", false},
      {"a7zbyyc", "a7zbyyc", true},
      {"a7bc", "a7bc", false},
      {"logs/2024/old", "old", true},
      {"logs/2024/old/x", "x", false},
      {"\xB0"
       "A.txt",
       "\xB0"
       "A.txt",
       true},
      {"B.log", "B.log", false},
      {"xA.log", "xA.log", true},
      // "*A.log" must not match where 'A' is the trail byte of a character.
      {"\xB0"
       "A.log",
       "\xB0"
       "A.log",
       false},
      {"plain.txt", "plain.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const std::string relative = Native(c.relative);
    EXPECT_EQ(some.Match(relative.c_str(), c.name), c.excluded);
    EXPECT_EQ(copy.Match(relative.c_str(), c.name), c.excluded);
    EXPECT_TRUE(all.Match(relative.c_str(), c.name));
  }
  EXPECT_TRUE(Exclusions().empty());
  EXPECT_FALSE(Exclusions().Match("x", "x"));
}

}  // namespace
}  // namespace vornu
