/* A host outside the project: built against an installed tree, with CMake
 * or with pkg-config, as C or as C++. Adds one cleanup rule in the current
 * directory and reads it back. */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vornu.h>

static void VORNU_CALL OnMessage(const char* text, void* context) {
  (void)context;
  printf("message: %s\n", text);
}

int main(void) {
  mkdir("data", 0755); /* the rule file's folder is the host's to make */
  if (vornu_init() != VORNU_OK) return 2;
  vornu_regist_msg(&OnMessage, NULL);
  ClearRule rule;
  memset(&rule, 0, sizeof rule);
  rule.keep_days = 3;
  if (getcwd(rule.path, sizeof rule.path) == NULL) return 2;
  strcpy(rule.desc, "outside");
  const int32_t added = vornu_add_clear(&rule);
  ClearRule back;
  memset(&back, 0, sizeof back);
  const int32_t got = vornu_get_clear(rule.id, &back);
  const int32_t count = vornu_get_clear_list(NULL);
  vornu_deinit();
  printf("added %d, got %d, rules %d, desc %s\n", added, got, count, back.desc);
  return added == VORNU_OK && got == VORNU_OK && count == 1 && strcmp(back.desc, "outside") == 0
             ? 0
             : 1;
}
