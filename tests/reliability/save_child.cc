// A host that changes its rules and saves them, for the crash-safety test:
//   save_child DIR DESC ROUNDS   init, set the first rule's description
//                                (adding the rules on first use), deinit;
//                                ROUNDS times
//   save_child DIR loop          the same, alternating "old" and "new", for
//                                ever (the test kills it)
//   save_child DIR ack KIND ID TEXT
//                                init, make one rule change and, once it
//                                returned 0, print the rule's id and wait
//                                to be killed. KIND: clear or backup (add a
//                                rule named TEXT), update (rename rule ID to
//                                TEXT), enable (set rule ID's enable to
//                                TEXT), delete (rule ID)
#include <unistd.h>

#include <cstdint>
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

// One acknowledged change; the rule's id, or 0 when it was refused.
int32_t Change(const std::string& dir, const std::string& kind, int32_t id,
               const std::string& text) {
  if (kind == "clear") {
    ClearRule rule{};
    rule.enable = 1;
    rule.keep_days = 7;
    SetText(rule.path, dir + "/clean");
    SetText(rule.desc, text);
    return vornu_add_clear(&rule) == VORNU_OK ? rule.id : 0;
  }
  if (kind == "backup") {
    BackupRule rule{};
    rule.enable = 1;
    SetText(rule.source, dir + "/clean");
    SetText(rule.target, dir + "/target");
    SetText(rule.desc, text);
    return vornu_add_backup(&rule) == VORNU_OK ? rule.id : 0;
  }
  if (kind == "update") {
    ClearRule clear{};
    BackupRule backup{};
    if (vornu_get_clear(id, &clear) == VORNU_OK) {
      SetText(clear.desc, text);
      return vornu_update_clear(&clear) == VORNU_OK ? id : 0;
    }
    if (vornu_get_backup(id, &backup) != VORNU_OK) return 0;
    SetText(backup.desc, text);
    return vornu_update_backup(&backup) == VORNU_OK ? id : 0;
  }
  if (kind == "enable") return vornu_enable_rule(id, std::atoi(text.c_str())) == VORNU_OK ? id : 0;
  if (kind == "delete") return vornu_del_rule(id) == VORNU_OK ? id : 0;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || chdir(argv[1]) != 0) return 2;
  const std::string dir = argv[1];
  if (std::strcmp(argv[2], "ack") == 0 && argc == 6) {
    if (vornu_init() != VORNU_OK) return 1;
    const int32_t id = Change(dir, argv[3], std::atoi(argv[4]), argv[5]);
    if (id == 0) return 1;
    std::printf("%d\n", id);
    std::fflush(stdout);
    for (;;) pause();
  }
  if (std::strcmp(argv[2], "loop") == 0) {
    for (unsigned round = 0;; ++round) SaveState(dir, round % 2 == 0 ? "new" : "old");
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  for (int i = 0; i < rounds; ++i) {
    if (!SaveState(dir, argv[2])) return 1;
  }
  return 0;
}
