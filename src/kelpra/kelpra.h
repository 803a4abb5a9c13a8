// kelpra: the platform layer. The module reaches the operating system only
// through these calls. Every text argument and result is GBK (code page 936);
// on POSIX the implementation converts paths to and from UTF-8 at the file
// system boundary. One implementation file per platform is chosen by the
// build; the contracts below hold on every platform.
//
// Success conventions. The calls keep the conventions of the calls they
// stand for, so they differ by family; each declaration repeats its own.
//
//   success is           calls
//   ------------------   -----------------------------------------------------
//   nonzero (Win32 BOOL) sys_CloseHandle, sys_FindNextFile, sys_FindClose,
//                        sys_SetFileTime,
//                        sys_FreeLibrary, sys_DisableThreadLibraryCalls,
//                        is_file_exist (nonzero: exists)
//   0 (-1 or nonzero     sys_DeleteFile, sys_RemoveDirectory, delete_path,
//   on failure)          create_path, token_full_path, sys_GetCurrentPath,
//                        sys_GetPathDrive, sys_GetDiskSpace, sys_FlushFile,
//                        sys_WriteFile, sys_ReplaceFile, sys_SeekFile,
//                        sys_SetEndOfFile,
//                        sys_DeleteBeneath, sys_BeneathDelete,
//                        sys_BeneathDeleteIn, sys_FindFileInfo,
//                        sys_GetFileInfo, sys_GetFileDevice, sys_CheckPath,
//                        sys_BeneathMakeDir, sys_OutWrite, sys_OutSetInfo,
//                        sys_OutSetTime, sys_OutClose, sys_BeneathMakeLink,
//                        sys_BeneathSetInfo, sys_BeneathSetTime
//                        (KELPRA_PATH_OK; _MISSING or _UNSAFE otherwise)
//   a handle, not        sys_FindFirstFile, sys_FindFirstEntry,
//   the failure mark     sys_LoadLibrary (KELPRA_INVALID on failure);
//                        sys_CreateThread,
//                        sys_InitializeCriticalSection (0 on failure)
//   non-null             sys_OpenFile, sys_CreateNewFile, sys_BeneathCreate,
//                        sys_BeneathOpen, sys_BeneathOpenBase,
//                        sys_GetProcAddress, gbk_last_sep (null: none found)
//   a descriptor >= 0    sys_BeneathOpenSource (-1 on failure)
//   a length >= 0        sys_GbkToUtf8, sys_Utf8ToGbk, sys_BeneathReadLink,
//                        sys_BeneathReserve, sys_BeneathReserveShare,
//                        sys_ReadSource (-1 on failure)
//   three outcomes       sys_CopyFileData, sys_CopyFileDataHashed, sys_OutCopy (1 all
//                        copied, 0 a write failed,
//                        -1 copy the rest by hand); sys_WaitForSingleObject
//                        (KELPRA_WAIT_OBJECT_0, _TIMEOUT or _FAILED)
//   none: a value or     sys_GetTickCount, sys_GetLocalTime, sys_Sleep, the
//   nothing              lock calls, sys_GetFileAttribute (0: missing),
//                        sys_BeneathClose, sys_BeneathPrepare, sys_CloseSource,
//                        get_str_type, crc32, the hash calls, sys_CanSetOwner
//                        (nonzero: may),
//                        sys_MatchWildcard, sys_BeneathCheckSource (1 or 0),
//                        sys_GetNativeSeam, sys_SetSeam
#ifndef VORNU_KELPRA_KELPRA_H_
#define VORNU_KELPRA_KELPRA_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#define KELPRA_PATH_SEP '\\'
#define KELPRA_PATH_SEP_STR "\\"
#else
#define KELPRA_PATH_SEP '/'
#define KELPRA_PATH_SEP_STR "/"
#endif

#if defined(KELPRA_BUILDING)
#if defined(_WIN32)
#define KELPRA_API __declspec(dllexport)
#else
#define KELPRA_API __attribute__((visibility("default")))
#endif
#else
#if defined(_WIN32)
#define KELPRA_API __declspec(dllimport)
#else
#define KELPRA_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Handles are pointer-sized. -1 (KELPRA_INVALID) marks a failed search or
// library load; 0 marks a failed thread creation.
typedef intptr_t sys_handle;
#define KELPRA_INVALID ((sys_handle)-1)

// Attribute bits, as the Win32 ones.
enum {
  KELPRA_ATTR_READONLY = 0x01,
  KELPRA_ATTR_HIDDEN = 0x02,
  KELPRA_ATTR_DIRECTORY = 0x10,
  KELPRA_ATTR_ARCHIVE = 0x20,
  KELPRA_ATTR_DEVICE = 0x40,  // device, pipe or socket
  KELPRA_ATTR_NORMAL = 0x80,
  KELPRA_ATTR_REPARSE_POINT = 0x400  // symbolic link or junction
};

#define KELPRA_INFINITE 0xFFFFFFFFu
#define KELPRA_WAIT_OBJECT_0 0u
#define KELPRA_WAIT_TIMEOUT 0x102u
#define KELPRA_WAIT_FAILED 0xFFFFFFFFu

#pragma pack(push, 1)
// Local date and time, the SYSTEMTIME layout. day_of_week: 0 = Sunday.
typedef struct SysTime {
  uint16_t year;
  uint16_t month;
  uint16_t day_of_week;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t milliseconds;
} SysTime;

// One directory-search result: the Win32 find-data layout with local-time
// SysTime values in place of its three file times.
typedef struct SysFindData {
  uint32_t attributes;
  SysTime creation_time;
  SysTime last_access_time;
  SysTime last_write_time;
  uint32_t size_high;
  uint32_t size_low;
  uint32_t reserved0;
  uint32_t reserved1;
  char name[260];
  char short_name[14];
  char padding[2];
} SysFindData;
#pragma pack(pop)

// What a directory search knows of its last entry beyond SysFindData.
// Fields a platform does not keep are 0 (known says which are set).
typedef struct SysFileInfo {
  uint64_t device;  // the file's identity: device and inode
  uint64_t inode;
  uint32_t mode;   // POSIX st_mode: type and permission bits
  uint32_t owner;  // user and group ids
  uint32_t group;
  uint32_t write_nanoseconds;  // of the last write, 0-999,999,999
  int64_t write_seconds;       // of the last write, since 1970-01-01 UTC
  uint32_t known;              // KELPRA_INFO_* bits
  uint32_t reserved;
} SysFileInfo;

enum {
  KELPRA_INFO_ID = 0x1,     // device and inode
  KELPRA_INFO_POSIX = 0x2,  // mode, owner, group
  KELPRA_INFO_TIME = 0x4    // the write time to the nanosecond
};

// --- threads -------------------------------------------------------------

typedef uint32_t (*sys_thread_routine)(void* argument);

// Starts routine(argument) on a new thread; flags must be 0. Returns a handle
// that any thread may wait on and that must be closed once; closing the
// handle of a running thread detaches it. 0 on failure.
KELPRA_API sys_handle sys_CreateThread(sys_thread_routine routine, void* argument, uint32_t flags);
// Waits until the thread ends or milliseconds pass (KELPRA_INFINITE: no
// limit). Returns KELPRA_WAIT_OBJECT_0, KELPRA_WAIT_TIMEOUT or
// KELPRA_WAIT_FAILED.
KELPRA_API uint32_t sys_WaitForSingleObject(sys_handle handle, uint32_t milliseconds);
// Releases a thread handle. Nonzero on success.
KELPRA_API int32_t sys_CloseHandle(sys_handle handle);
KELPRA_API void sys_Sleep(uint32_t milliseconds);
// Processors this process may run on (its affinity, so a pinned process
// sees its pins); at least 1.
KELPRA_API uint32_t sys_GetProcessorCount(void);
// Monotonic milliseconds, 32 bits, wrapping; never 0 (callers reserve 0).
KELPRA_API uint32_t sys_GetTickCount(void);

// --- locks ---------------------------------------------------------------

// One recursive lock: the owning thread may enter it again.
KELPRA_API sys_handle sys_InitializeCriticalSection(void);
KELPRA_API void sys_DeleteCriticalSection(sys_handle lock);
KELPRA_API void sys_EnterCriticalSection(sys_handle lock);
// Enters the lock only when that needs no wait: nonzero when entered (leave
// it as after sys_EnterCriticalSection), 0 when another thread holds it.
KELPRA_API int32_t sys_TryEnterCriticalSection(sys_handle lock);
KELPRA_API void sys_LeaveCriticalSection(sys_handle lock);

// --- time ----------------------------------------------------------------

KELPRA_API void sys_GetLocalTime(SysTime* now);

// --- files and directories ------------------------------------------------

// "DIR<sep>*.*" lists every entry of DIR, "." and ".." included (as on
// Windows); any other pattern is matched against names with * and ?.
// Entries come from lstat: a link is reported as itself (REPARSE_POINT),
// never followed. Names that cannot be expressed in GBK are skipped (and
// kept for sys_FindTakeSkipped).
// Returns KELPRA_INVALID when nothing matches or DIR cannot be searched.
KELPRA_API sys_handle sys_FindFirstFile(const char* pattern, SysFindData* found);
// As sys_FindFirstFile, without "." and "..": a walk that never enters them
// spares their look-ups. KELPRA_INVALID also for a directory holding
// nothing else.
KELPRA_API sys_handle sys_FindFirstEntry(const char* pattern, SysFindData* found);
// Nonzero while a further entry was found.
KELPRA_API int32_t sys_FindNextFile(sys_handle search, SysFindData* found);
KELPRA_API int32_t sys_FindClose(sys_handle search);
// The details of the entry the search reported last, from the same look at
// it as its SysFindData. 0 on success.
KELPRA_API int32_t sys_FindFileInfo(sys_handle search, SysFileInfo* info);
// Takes one name that the search left out because it cannot be expressed in
// GBK (on POSIX: not valid UTF-8), shown with every byte beyond ASCII as
// \xNN, into out (size bytes). 1 while one was taken, else 0; Windows
// searches leave none out this way.
KELPRA_API int32_t sys_FindTakeSkipped(sys_handle search, char* out, int32_t size);

// The SysFileInfo of what path names, links followed. 0 on success.
KELPRA_API int32_t sys_GetFileInfo(const char* path, SysFileInfo* info);
// Attribute bits of path, without following a final link; 0 when the path
// does not exist (never the directory bit).
KELPRA_API uint32_t sys_GetFileAttribute(const char* path);
// The file system that holds path itself (a final link is not followed):
// its device number on POSIX, its volume serial number on Windows. Two
// entries on one file system give the same number. 0 on success.
KELPRA_API int32_t sys_GetFileDevice(const char* path, uint64_t* device);
// Sets the access and write times (and the creation time where the platform
// keeps one); any pointer may be null to keep that time. Nonzero on success.
KELPRA_API int32_t sys_SetFileTime(const char* path, const SysTime* creation,
                                   const SysTime* last_access, const SysTime* last_write);
// Removes one file or link (never a link's target). 0 on success.
KELPRA_API int32_t sys_DeleteFile(const char* path);
// Removes one empty directory. 0 on success; fails on a non-empty one.
KELPRA_API int32_t sys_RemoveDirectory(const char* path);
// Removes path and, for a directory, everything below it, never following a
// link. 0 on success.
KELPRA_API int32_t delete_path(const char* path);
// Creates directory path with every missing parent. 0 when the directory
// exists afterwards.
KELPRA_API int32_t create_path(const char* path);
// Nonzero when a file, directory or link of that name exists.
KELPRA_API int32_t is_file_exist(const char* path);
// Derives a path from path into out (size bytes). Selector 0: the directory
// part (up to, not including, the last separator; "." when there is none).
// Selector 1: the last component. 0 on success, -1 when it does not fit.
KELPRA_API int32_t token_full_path(const char* path, char* out, int32_t size, int32_t selector);
// The host's current directory without a trailing separator. 0 on success.
KELPRA_API int32_t sys_GetCurrentPath(char* out, int32_t size);
// The text naming the disk that holds path: on Windows its drive ("C:") or
// the share of a UNC path ("\\server\share"), on POSIX the mount point of
// its file system. Two paths on one disk give the
// same text. 0 on success.
KELPRA_API int32_t sys_GetPathDrive(const char* path, char* out, int32_t size);
// Total and free bytes of the disk named by drive (a text of
// sys_GetPathDrive, or any path on it). Free counts what an unprivileged
// user may use. 0 on success; on failure both figures are left unchanged.
KELPRA_API int32_t sys_GetDiskSpace(const char* drive, uint64_t* total, uint64_t* free_bytes);
// Opens a file as fopen does (binary modes). Null on failure.
KELPRA_API FILE* sys_OpenFile(const char* path, const char* mode);
// Creates path as a new file and opens it for binary writing, readable and
// writable by its owner only (POSIX mode 0600 whatever the umask; on Windows
// the access its directory hands down). Fails when anything exists at path,
// a link included (never followed). Null on failure.
KELPRA_API FILE* sys_CreateNewFile(const char* path);
// Writes size bytes at the stream's position. 0 when all were written.
KELPRA_API int32_t sys_WriteFile(FILE* file, const void* data, size_t size);
// Flushes a stream opened by sys_OpenFile down to the disk. 0 on success.
KELPRA_API int32_t sys_FlushFile(FILE* file);
// Renames from over to, replacing to atomically where it exists. 0 on success.
KELPRA_API int32_t sys_ReplaceFile(const char* from, const char* to);
// Moves the position of a stream opened by sys_OpenFile, with 64-bit offsets
// on every platform; origin is SEEK_SET, SEEK_CUR or SEEK_END. 0 on success.
KELPRA_API int32_t sys_SeekFile(FILE* file, int64_t offset, int32_t origin);
// Copies up to count bytes from the current position of `from` to that of
// `to` inside the kernel, where the pair of files allows it; both streams
// stand after the bytes copied (*copied) when it returns. 1: count bytes
// were copied; 0: a write failed (no space, quota, file too large); -1:
// nothing more could be copied this way (no kernel copy for these files, a
// read error, or the end of `from` reached early) and the caller copies the
// rest itself, finding out which it was.
KELPRA_API int32_t sys_CopyFileData(FILE* from, FILE* to, uint64_t count, uint64_t* copied);
// Cuts a stream opened for writing at its current position (what was
// written is flushed first). 0 on success.
KELPRA_API int32_t sys_SetEndOfFile(FILE* file);

// --- paths given by rules ----------------------------------------------------
//
// A rule's directory (cleanup rule, backup source and target, restore
// target) is opened from the file-system root one component at a time. A
// link on the way is followed only when the link and the directory that
// holds it belong to root or to this process's user (on Windows: to the
// system, the administrators or this user); a link that someone else
// controls is an unsafe transition and refuses the path.

enum {
  KELPRA_PATH_OK = 0,
  KELPRA_PATH_MISSING = -1,  // missing, not a directory, or unreadable
  KELPRA_PATH_UNSAFE = -2    // a link on the way was refused
};
// Checks directory path that way; the last component may be a (trusted)
// link only where follow_last is nonzero. On KELPRA_PATH_UNSAFE, component
// (size bytes) receives the path up to and including the refused link.
KELPRA_API int32_t sys_CheckPath(const char* path, int32_t follow_last, char* component,
                                 int32_t size);

// --- paths below a root ----------------------------------------------------
//
// relative names a path below the directory root, components separated by
// KELPRA_PATH_SEP (empty components are ignored, "." and ".." refused). It
// is resolved one component at a time from root down without following any
// link, so a directory swapped for a link at any moment makes the call fail
// instead of reaching outside root. root itself is opened as sys_CheckPath
// describes: its last component may be a trusted link for the calls that
// write (restore), never for the deletions.

// Removes relative below root: an empty directory where is_directory is
// nonzero, else a file or link (never a link's target). 0 on success. On
// Windows a read-only file is removed only when the caller could remove it
// anyway (the system grants it the rights to delete it and to clear the
// attribute); a file open elsewhere without FILE_SHARE_DELETE stays.
KELPRA_API int32_t sys_DeleteBeneath(const char* root, const char* relative, int32_t is_directory);
// A deletion session below one root: root is opened once (not through a
// link), and the directories a deletion walks to are kept open (a bounded
// number; once that many are kept, the one least recently used since is
// dropped) so that the next deletion in the same directory is one call.
// A kept directory is the one the walk resolved: one swapped for a link
// later is never followed; the deletion then acts in the directory the walk
// saw, or fails. Use a session from one thread at a time; sessions are
// independent, so several threads may each delete through their own.
typedef struct SysBeneath SysBeneath;
// Null when root cannot be opened as a directory.
KELPRA_API SysBeneath* sys_BeneathOpen(const char* root);
// As sys_BeneathOpen, but root's last component may be a link that
// sys_CheckPath trusts (a backup's base directory, as its rule names it);
// nothing below root is ever followed.
KELPRA_API SysBeneath* sys_BeneathOpenBase(const char* root);
// As sys_DeleteBeneath below the session's root; -1 for a null session.
KELPRA_API int32_t sys_BeneathDelete(SysBeneath* session, const char* relative,
                                     int32_t is_directory);
// Grows the process's descriptor table for the directories a session keeps
// unsized, so that none of its opens waits for the table to grow (with more
// than one thread, each growth waits for the kernel's RCU grace period;
// with one, for nothing: call it early, before threads start). Nothing on
// Windows.
KELPRA_API void sys_BeneathPrepare(void);
// Sizes the session for a tree of `directories` directories below root: it
// keeps up to that many open (no fewer than it keeps unsized, no more than
// three quarters of the process's descriptor limit), and the process's
// descriptor table is grown once now to hold them, so that no later open
// waits for it to grow. Call before the first deletion. Returns how many it
// keeps; -1 for a null session.
KELPRA_API int32_t sys_BeneathReserve(SysBeneath* session, uint32_t directories);
// As sys_BeneathReserve for one of `shares` sessions that divide a tree of
// `directories` directories between them (each deletes in its own part):
// the session keeps at most its share of what one session may keep, fewer
// than it keeps unsized where that share is smaller, and the table is
// grown once for all the shares. Call it for every share before the
// threads that use them start. Returns how many it keeps; -1 for a null
// session or no shares.
KELPRA_API int32_t sys_BeneathReserveShare(SysBeneath* session, uint32_t directories,
                                           uint32_t shares);
// As sys_BeneathDelete, with `dir` the caller's number of the directory that
// holds relative: the same number for the same directory throughout the
// session, another number for another directory. While that directory is
// kept, the deletion finds it by the number alone (one call, the path's
// directories not read again); relative's last component is still checked.
KELPRA_API int32_t sys_BeneathDeleteIn(SysBeneath* session, uint32_t dir, const char* relative,
                                       int32_t is_directory);
// Opens relative below the session's root for reading through a plain
// descriptor (no stream, no buffer of its own), without following a link at
// any level and without waiting on a pipe or device: it must be a regular
// file and, where expected is given with an identity (KELPRA_INFO_ID), that
// very file (device and inode). -1 otherwise. The descriptor belongs to the
// caller, who closes it with sys_CloseSource.
KELPRA_API int32_t sys_BeneathOpenSource(SysBeneath* session, const char* relative,
                                         const SysFileInfo* expected);
// 1 when relative below the session's root is still what
// sys_BeneathOpenSource would open (reached the same way, without following
// a link at any level, and the same regular file), with its size now in
// *size; 0 otherwise. Nothing is opened but the directories on the way.
// Lets a file read ahead on another session be checked again at the moment
// the one-thread path would open it.
KELPRA_API int32_t sys_BeneathCheckSource(SysBeneath* session, const char* relative,
                                          const SysFileInfo* expected, uint64_t* size);
// Reads up to size bytes at the position of a descriptor of
// sys_BeneathOpenSource: the count read, 0 at the end, -1 on a failed read.
KELPRA_API int64_t sys_ReadSource(int32_t source, void* data, size_t size);
// Closes a descriptor of sys_BeneathOpenSource; -1 is allowed.
KELPRA_API void sys_CloseSource(int32_t source);
// Closes every kept directory; null is allowed.
KELPRA_API void sys_BeneathClose(SysBeneath* session);
// --- restoring below a session's root --------------------------------------
//
// A restore writes below a session of sys_BeneathOpenBase: its root stays
// open for the whole restore and every entry is reached from it without
// following a link at any level, so a directory swapped for a link at any
// moment makes the call fail instead of reaching outside root. Paths are
// as for sys_BeneathDelete. A null session fails every call.

// Creates directory relative with every missing parent. 0 when it exists
// afterwards.
KELPRA_API int32_t sys_BeneathMakeDir(SysBeneath* session, const char* relative);

// A file being restored: written in order from its start, then closed.
typedef struct SysOutFile SysOutFile;
typedef struct SysHash SysHash;  // below, with the checksum calls
// Creates relative for writing. An existing regular file of that name is
// cut to nothing (one with other names gives its name up to a new file:
// its data may be shared with names outside root); a link, directory,
// device, pipe or socket in its place refuses it. Null on failure.
KELPRA_API SysOutFile* sys_BeneathCreate(SysBeneath* session, const char* relative);
// Appends size bytes. 0 when all were written.
KELPRA_API int32_t sys_OutWrite(SysOutFile* file, const void* data, size_t size);
// Appends up to count bytes from the current position of `from` inside the
// kernel where the pair of files allows it, adding them to hash where it is
// not null (read once, beside the copy); `from` stands after the bytes
// copied (*copied). 1: count bytes were copied; 0: a write failed; -1:
// nothing more could be copied this way and the caller appends (and
// hashes) the rest itself.
KELPRA_API int32_t sys_OutCopy(SysOutFile* file, FILE* from, uint64_t count, uint64_t* copied,
                               SysHash* hash);
// Applies info as sys_BeneathSetInfo does, through the open file. 0 when
// every part asked for was applied.
KELPRA_API int32_t sys_OutSetInfo(SysOutFile* file, const SysFileInfo* info,
                                  const SysTime* last_access, int32_t set_owner);
// Sets the times as sys_SetFileTime does, through the open file. 0 on
// success.
KELPRA_API int32_t sys_OutSetTime(SysOutFile* file, const SysTime* creation,
                                  const SysTime* last_access, const SysTime* last_write);
// Closes the file (null is allowed). 0 when the system reported no error.
KELPRA_API int32_t sys_OutClose(SysOutFile* file);
// Creates relative as a link holding target; whatever stands there that is
// not a directory goes first. 0 on success.
KELPRA_API int32_t sys_BeneathMakeLink(SysBeneath* session, const char* relative,
                                       const char* target);
// Applies info to the directory or link relative: owner and group first
// (only where set_owner is nonzero and KELPRA_INFO_POSIX is known), then
// the permission bits of mode (KELPRA_INFO_POSIX; never to a link), then
// the access time (last_access, may be null) and the nanosecond write time
// (KELPRA_INFO_TIME). 0 when every part asked for was applied.
KELPRA_API int32_t sys_BeneathSetInfo(SysBeneath* session, const char* relative,
                                      const SysFileInfo* info, const SysTime* last_access,
                                      int32_t set_owner);
// Sets the times of relative as sys_SetFileTime does (a link gets its own
// times). 0 on success.
KELPRA_API int32_t sys_BeneathSetTime(SysBeneath* session, const char* relative,
                                      const SysTime* creation, const SysTime* last_access,
                                      const SysTime* last_write);

// --- the seam ----------------------------------------------------------------
//
// The calls for time (sys_GetTickCount, sys_GetLocalTime, sys_Sleep) and for
// writing files whole (sys_OpenFile, sys_CreateNewFile, sys_WriteFile,
// sys_FlushFile, sys_ReplaceFile), which the scheduler, the rule file and
// the archive writer use, run through one table of entries in the process.
// By default each entry is the platform's own call; a test host replaces
// entries to drive time or to make a step fail, in every build, the Windows
// one under Wine included. An entry has the contract of the call of its name
// (write_file: the bytes written, as fwrite). Null arguments are screened
// before the entry is called only where the call says so (sys_GetLocalTime,
// sys_WriteFile).
typedef struct SysSeam {
  uint32_t (*get_tick_count)(void);
  void (*get_local_time)(SysTime* now);
  void (*sleep)(uint32_t milliseconds);
  FILE* (*open_file)(const char* path, const char* mode);
  FILE* (*create_new_file)(const char* path);
  size_t (*write_file)(FILE* file, const void* data, size_t size);
  int32_t (*flush_file)(FILE* file);
  int32_t (*replace_file)(const char* from, const char* to);
} SysSeam;

// The platform's own entries, for a replacement to call through.
KELPRA_API void sys_GetNativeSeam(SysSeam* seam);
// Installs every entry of seam, a null entry (or a null seam: all) being
// the platform's own. Each entry is switched atomically: a call already
// inside the old entry finishes there. Test hosts only.
KELPRA_API void sys_SetSeam(const SysSeam* seam);

// --- what an archive keeps beyond the Win32 set ---------------------------
//
// Modes, owners, nanosecond times and links of POSIX files. On Windows none
// of them is kept: the calls fail (or report nothing known) and the caller
// goes on as without them.

// Reads the target text of the link relative below the session's root,
// reached without following a link, and only when it is the link expected
// names (its identity, where known). The length written to out (no
// terminator), or -1.
KELPRA_API int32_t sys_BeneathReadLink(SysBeneath* session, const char* relative,
                                       const SysFileInfo* expected, char* out, int32_t size);
// Nonzero when the process may give files to other owners (POSIX: root).
KELPRA_API int32_t sys_CanSetOwner(void);

// --- content checksums -------------------------------------------------------
//
// XXH64 with seed 0 over a stream of bytes, in pieces of any size.
struct SysHash {
  uint64_t opaque[12];
};
KELPRA_API void sys_HashStart(SysHash* hash);
KELPRA_API void sys_HashAdd(SysHash* hash, const void* data, size_t length);
KELPRA_API uint64_t sys_HashValue(const SysHash* hash);
// As sys_CopyFileData, and adds the bytes copied to hash as they are read
// from `from`. When it returns -1 the bytes it copied are in the hash and
// the caller copies and adds the rest itself.
KELPRA_API int32_t sys_CopyFileDataHashed(FILE* from, FILE* to, uint64_t count, uint64_t* copied,
                                          SysHash* hash);

// --- libraries ------------------------------------------------------------

// Loads a library by its Windows file name ("mirdel.dll"); on POSIX the name
// maps to "libmirdel.so", looked up in the folder named by the environment
// variable VORNU_LIBRARY_DIR when it is set, then beside libkelpra, then on
// the loader's path. KELPRA_INVALID on failure.
KELPRA_API sys_handle sys_LoadLibrary(const char* file_name);
// Address of an exported function, or null.
KELPRA_API void* sys_GetProcAddress(sys_handle library, const char* name);
KELPRA_API int32_t sys_FreeLibrary(sys_handle library);

// --- library entry (Windows) -----------------------------------------------

#define KELPRA_DLL_PROCESS_ATTACH 1u
// Turns off the thread attach and detach notifications of a loaded module
// (its instance handle). Nonzero on success. Only a Windows library entry
// calls it, so only the Win32 implementation defines it.
KELPRA_API int32_t sys_DisableThreadLibraryCalls(void* module);

// --- text and checksums ----------------------------------------------------

// Kind of a text: 1 for a whole number (optional sign, then one or more
// decimal digits, nothing else, within 32 bits); 0 for any other text, the
// empty one included. flags must be 0.
KELPRA_API int32_t get_str_type(const char* text, int32_t flags);
// Whether a GBK text matches a pattern of '*' (any run of characters,
// separators included) and '?' (one character, a two-byte one too); every
// other character matches itself, case-sensitive. 1 or 0.
KELPRA_API int32_t sys_MatchWildcard(const char* pattern, const char* text);
// CRC-32 (IEEE 802.3, reflected, init and final xor 0xFFFFFFFF).
KELPRA_API uint32_t crc32(const void* data, uint32_t length);
// The last path separator of a GBK text, stepping over two-byte characters so
// that a trail byte 0x5C is never taken for one; both '\\' and '/' count
// where sep_any is nonzero, else only KELPRA_PATH_SEP. Null when none.
KELPRA_API const char* gbk_last_sep(const char* text, int32_t sep_any);
// Converts between GBK (GB18030 on POSIX, a superset) and UTF-8. Returns the
// length written without the terminator, or -1 when the text cannot be
// converted or does not fit in size bytes.
KELPRA_API int32_t sys_GbkToUtf8(const char* gbk, char* out, int32_t size);
KELPRA_API int32_t sys_Utf8ToGbk(const char* utf8, char* out, int32_t size);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
static_assert(sizeof(SysTime) == 16, "SysTime is 16 bytes");
static_assert(offsetof(SysFindData, creation_time) == 4, "creation time");
static_assert(offsetof(SysFindData, last_write_time) == 36, "last write time");
static_assert(offsetof(SysFindData, size_high) == 52, "size high");
static_assert(offsetof(SysFindData, name) == 68, "name");
static_assert(sizeof(SysFindData) == 344, "SysFindData is 344 bytes");
static_assert(sizeof(SysFileInfo) == 48, "SysFileInfo is 48 bytes");
static_assert(sizeof(SysHash) == 96, "SysHash is 96 bytes");
#endif

#endif  // VORNU_KELPRA_KELPRA_H_
