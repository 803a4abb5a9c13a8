// The cleanup tests' fixture: a rule without an age filter, and what a run
// left below the rule directory.
#ifndef VORNU_TESTS_MODULE_CLEANUP_FIXTURE_H_
#define VORNU_TESTS_MODULE_CLEANUP_FIXTURE_H_

#include <set>
#include <string>

#include "task_fixture.h"

namespace vornu_test {

class CleanupTest : public TaskTest {
 protected:
  ClearRule Rule() {
    ClearRule rule = MakeClearRule();
    rule.keep_days = 0;
    return rule;
  }
  // Names of what is left below the rule directory, relative, '/'-separated.
  std::set<std::string> Left(const std::string& dir = "clean") const {
    std::set<std::string> left;
    for (auto it = fs::recursive_directory_iterator(Dir(dir)); it != fs::end(it); ++it) {
      left.insert(it->path().lexically_relative(Dir(dir)).generic_string());
    }
    return left;
  }
};

}  // namespace vornu_test

#endif  // VORNU_TESTS_MODULE_CLEANUP_FIXTURE_H_
