/* Fault injection for the rule-file save, loaded with LD_PRELOAD.
 *
 * Counts the write steps (fwrite, fflush), fsync and rename calls made on
 * files whose path holds VORNU_FAULT_PATH, and fails the VORNU_FAULT_AT-th
 * call of kind VORNU_FAULT_OP (write, fsync or rename) with EIO: once, or
 * that one and every later one when VORNU_FAULT_MODE is "always". At exit
 * the counts go to the file VORNU_FAULT_REPORT as "write fsync rename". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kWrite, kFsync, kRename, kKinds };
static const char* const kNames[kKinds] = {"write", "fsync", "rename"};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static long counts[kKinds];
static FILE* tracked[16];

static int Matches(const char* path) {
  const char* part = getenv("VORNU_FAULT_PATH");
  return path != NULL && part != NULL && part[0] != '\0' && strstr(path, part) != NULL;
}

static int IsTracked(FILE* file) {
  for (int i = 0; i < 16; ++i) {
    if (tracked[i] == file && file != NULL) return 1;
  }
  return 0;
}

static void Track(FILE* file, int on) {
  for (int i = 0; i < 16; ++i) {
    if (on ? tracked[i] == NULL : tracked[i] == file) {
      tracked[i] = on ? file : NULL;
      return;
    }
  }
}

/* Counts one call of kind; nonzero when it is to fail. */
static int Fails(int kind) {
  pthread_mutex_lock(&lock);
  const long call = ++counts[kind];
  pthread_mutex_unlock(&lock);
  const char* op = getenv("VORNU_FAULT_OP");
  const char* at = getenv("VORNU_FAULT_AT");
  const char* mode = getenv("VORNU_FAULT_MODE");
  if (op == NULL || at == NULL || strcmp(op, kNames[kind]) != 0) return 0;
  const long k = atol(at);
  if (k <= 0) return 0;
  const int always = mode != NULL && strcmp(mode, "always") == 0;
  if (call == k || (always && call > k)) {
    errno = EIO;
    return 1;
  }
  return 0;
}

typedef FILE* (*OpenFn)(const char*, const char*);
typedef size_t (*WriteFn)(const void*, size_t, size_t, FILE*);
typedef int (*StreamFn)(FILE*);
typedef int (*FdFn)(int);
typedef int (*RenameFn)(const char*, const char*);

/* The next definition of name, looked up once. */
#define REAL(name, type)   \
  static type real_##name; \
  if (real_##name == NULL) real_##name = (type)dlsym(RTLD_NEXT, #name)

static FILE* OpenTracked(FILE* file, const char* path) {
  if (file != NULL && Matches(path)) {
    pthread_mutex_lock(&lock);
    Track(file, 1);
    pthread_mutex_unlock(&lock);
  }
  return file;
}

FILE* fopen(const char* path, const char* mode) {
  REAL(fopen, OpenFn);
  return OpenTracked(real_fopen(path, mode), path);
}

FILE* fopen64(const char* path, const char* mode) {
  REAL(fopen64, OpenFn);
  return OpenTracked(real_fopen64(path, mode), path);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* file) {
  REAL(fwrite, WriteFn);
  if (IsTracked(file) && Fails(kWrite)) return 0;
  return real_fwrite(data, size, count, file);
}

int fflush(FILE* file) {
  REAL(fflush, StreamFn);
  if (IsTracked(file) && Fails(kWrite)) return EOF;
  return real_fflush(file);
}

int fclose(FILE* file) {
  REAL(fclose, StreamFn);
  pthread_mutex_lock(&lock);
  Track(file, 0);
  pthread_mutex_unlock(&lock);
  return real_fclose(file);
}

int fsync(int fd) {
  REAL(fsync, FdFn);
  int tracked_fd = 0;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < 16; ++i) {
    if (tracked[i] != NULL && fileno(tracked[i]) == fd) tracked_fd = 1;
  }
  pthread_mutex_unlock(&lock);
  if (tracked_fd && Fails(kFsync)) return -1;
  return real_fsync(fd);
}

int rename(const char* from, const char* to) {
  REAL(rename, RenameFn);
  if (Matches(to) && Fails(kRename)) return -1;
  return real_rename(from, to);
}

__attribute__((destructor)) static void Report(void) {
  const char* report = getenv("VORNU_FAULT_REPORT");
  if (report == NULL) return;
  REAL(fopen, OpenFn);
  FILE* out = real_fopen(report, "w");
  if (out == NULL) return;
  fprintf(out, "%ld %ld %ld\n", counts[kWrite], counts[kFsync], counts[kRename]);
  REAL(fclose, StreamFn);
  real_fclose(out);
}
