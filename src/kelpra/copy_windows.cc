// Win32 has no kernel copy between two open streams: the caller copies
// through its own buffer.
#include <cstdio>

#include "windows_internal.h"

// Gives each of the three copy entry points the same answer: -1 with a count of zero. Nothing else
// happens, so the streams, the output file and the hash stay as they were and the caller's own
// copy can start from the same positions.
extern "C" KELPRA_API int32_t sys_CopyFileData(FILE* from, FILE* to, uint64_t count,
                                               uint64_t* copied) {
  (void)from;
  (void)to;
  (void)count;
  if (copied != nullptr) *copied = 0;
  return -1;
}

extern "C" KELPRA_API int32_t sys_CopyFileDataHashed(FILE* from, FILE* to, uint64_t count,
                                                     uint64_t* copied, SysHash* hash) {
  (void)hash;
  return sys_CopyFileData(from, to, count, copied);
}

extern "C" KELPRA_API int32_t sys_OutCopy(SysOutFile* file, FILE* from, uint64_t count,
                                          uint64_t* copied, SysHash* hash) {
  (void)file;
  (void)from;
  (void)count;
  (void)hash;
  if (copied != nullptr) *copied = 0;
  return -1;
}
