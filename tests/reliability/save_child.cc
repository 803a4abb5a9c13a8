// A host that changes its rules and saves them, for the crash-safety test:
//   save_child DIR DESC ROUNDS   init, set the first rule's description
//                                (adding the rules on first use), deinit;
//                                ROUNDS times
//   save_child DIR loop          the same, alternating "old" and "new", for
//                                ever (the test kills it)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vornu.h"

namespace {

template <size_t N>
void SetText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Two cleanup rules, added on first use; the first carries desc.
bool SaveState(const std::string& dir, const std::string& desc) {
  if (vornu_init() != VORNU_OK) return false;
  ClearRule rules[2] = {};
  if (vornu_get_clear_list(nullptr) < 2) {
    for (ClearRule& rule : rules) {
      rule.enable = 1;
      rule.keep_days = 7;
      SetText(rule.path, dir + "/clean");
      SetText(rule.desc, "second");
      vornu_add_clear(&rule);
    }
  }
  vornu_get_clear_list(rules);
  SetText(rules[0].desc, desc);
  rules[0].keep_days = desc == "new" ? 9 : 7;
  vornu_update_clear(&rules[0]);
  return vornu_deinit() == VORNU_OK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || chdir(argv[1]) != 0) return 2;
  const std::string dir = argv[1];
  if (std::strcmp(argv[2], "loop") == 0) {
    for (unsigned round = 0;; ++round) SaveState(dir, round % 2 == 0 ? "new" : "old");
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  for (int i = 0; i < rounds; ++i) {
    if (!SaveState(dir, argv[2])) return 1;
  }
  return 0;
}
