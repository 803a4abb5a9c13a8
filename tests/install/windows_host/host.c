/* A Windows host outside the project: built against the unpacked release
 * (its headers and one of its import libraries) and run beside its DLLs.
 * Checks each DLL's version resource against the version given, then adds
 * a cleanup rule with one old file, runs it by hand and reads the rule back.
 * The folder of the DLLs is the first argument. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <vornu.h>

static int VersionIs(const char* file, const char* expected) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(file, &ignored);
  static char data[8192];
  if (size == 0 || size > sizeof data || !GetFileVersionInfoA(file, 0, size, data)) return 0;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  if (!VerQueryValueA(data, "\\", (void**)&fixed, &length) || fixed == NULL) return 0;
  char numbers[64];
  snprintf(numbers, sizeof numbers, "%lu.%lu.%lu", (unsigned long)HIWORD(fixed->dwFileVersionMS),
           (unsigned long)LOWORD(fixed->dwFileVersionMS),
           (unsigned long)HIWORD(fixed->dwFileVersionLS));
  char* product = NULL;
  if (!VerQueryValueA(data, "\\StringFileInfo\\040904B0\\ProductVersion", (void**)&product,
                      &length)) {
    return 0;
  }
  printf("%s: file version %s, product version %s\n", file, numbers, product);
  return strcmp(numbers, expected) == 0 && strcmp(product, expected) == 0;
}

static volatile LONG done = 0;
static void VORNU_CALL OnMessage(const char* text, void* context) {
  (void)context;
  if (strcmp(text, "\xCA\xD6\xB6\xAF\xD6\xB4\xD0\xD0\xCD\xEA\xB3\xC9.") == 0) {  // 手动执行完成.
    InterlockedExchange(&done, 1);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* names[] = {"vornu.dll", "kelpra.dll", "mirdel.dll", "pemra.dll"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    char file[MAX_PATH];
    snprintf(file, sizeof file, "%s\\%s", argv[1], names[i]);
    if (!VersionIs(file, argv[2])) {
      printf("%s: no version resource of %s\n", file, argv[2]);
      return 1;
    }
  }
  CreateDirectoryA("data", NULL); /* the rule file's folder is the host's to make */
  CreateDirectoryA("clean", NULL);
  HANDLE old = CreateFileA("clean\\old.log", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (old == INVALID_HANDLE_VALUE) return 2;
  FILETIME written;
  SYSTEMTIME then = {2020, 1, 0, 1, 12, 0, 0, 0};
  SystemTimeToFileTime(&then, &written);
  SetFileTime(old, NULL, NULL, &written);
  CloseHandle(old);

  if (vornu_init() != VORNU_OK) return 3;
  vornu_regist_msg(&OnMessage, NULL);
  ClearRule rule;
  memset(&rule, 0, sizeof rule);
  rule.keep_days = 3;
  GetFullPathNameA("clean", sizeof rule.path, rule.path, NULL);
  strcpy(rule.desc, "outside");
  const int32_t added = vornu_add_clear(&rule);
  const int32_t ran = vornu_man_run(rule.id);
  for (int i = 0; i < 2000 && !done; ++i) Sleep(10);
  ClearRule back;
  memset(&back, 0, sizeof back);
  const int32_t got = vornu_get_clear(rule.id, &back);
  const int32_t count = vornu_get_clear_list(NULL);
  vornu_deinit();
  const int cleaned = GetFileAttributesA("clean\\old.log") == INVALID_FILE_ATTRIBUTES;
  printf("added %d, ran %d, done %ld, cleaned %d, got %d, rules %d, desc %s\n", added, ran, done,
         cleaned, got, count, back.desc);
  return added == VORNU_OK && ran == VORNU_OK && done && cleaned && got == VORNU_OK && count == 1 &&
                 strcmp(back.desc, "outside") == 0
             ? 0
             : 1;
}
