// The seam: the time and file-writing calls go through one table of
// entries, the platform's own by default, that a test host may replace.
#include <atomic>

#include "kelpra.h"
#include "kelpra_internal.h"

// An element size of 1 makes the result a byte count, which sys_WriteFile compares with size.
size_t kelpra::NativeWriteFile(FILE* file, const void* data, size_t size) {
  return std::fwrite(data, 1, size, file);
}

namespace {

// Each entry is atomic by itself, so one can be swapped while other threads call through it.
template <typename Fn>
using Entry = std::atomic<Fn>;

// Constant-initialised: usable before any constructor runs.
struct Table {
  Entry<decltype(SysSeam::get_tick_count)> get_tick_count{&kelpra::NativeTickCount};
  Entry<decltype(SysSeam::get_local_time)> get_local_time{&kelpra::NativeLocalTime};
  Entry<decltype(SysSeam::sleep)> sleep{&kelpra::NativeSleep};
  Entry<decltype(SysSeam::open_file)> open_file{&kelpra::NativeOpenFile};
  Entry<decltype(SysSeam::create_new_file)> create_new_file{&kelpra::NativeCreateNewFile};
  Entry<decltype(SysSeam::write_file)> write_file{&kelpra::NativeWriteFile};
  Entry<decltype(SysSeam::flush_file)> flush_file{&kelpra::NativeFlushFile};
  Entry<decltype(SysSeam::replace_file)> replace_file{&kelpra::NativeReplaceFile};
};

Table g_table;

// A null replacement puts the native function back. The release store pairs with the acquire in
// Load: whatever the host set up before the swap is visible to a thread that calls the new
// function.
template <typename Fn>
void Install(Entry<Fn>& entry, Fn replacement, Fn native) {
  entry.store(replacement != nullptr ? replacement : native, std::memory_order_release);
}

// A caller that loaded the old pointer may still run it after a swap, so a replaced function must
// stay callable.
template <typename Fn>
Fn Load(const Entry<Fn>& entry) {
  return entry.load(std::memory_order_acquire);
}

}  // namespace

// Gives the platform's own functions whatever is installed now, so a host can wrap them or change
// a few entries and pass the rest back.
extern "C" KELPRA_API void sys_GetNativeSeam(SysSeam* seam) {
  if (seam == nullptr) return;
  *seam = SysSeam{&kelpra::NativeTickCount, &kelpra::NativeLocalTime,     &kelpra::NativeSleep,
                  &kelpra::NativeOpenFile,  &kelpra::NativeCreateNewFile, &kelpra::NativeWriteFile,
                  &kelpra::NativeFlushFile, &kelpra::NativeReplaceFile};
}

// Every entry is set on each call, none kept from the call before: after a seam with only sleep,
// one with only open_file makes sleep native again. A null seam restores all. The stores are
// separate, so a concurrent caller may meet old and new entries mixed.
extern "C" KELPRA_API void sys_SetSeam(const SysSeam* seam) {
  SysSeam native{};
  sys_GetNativeSeam(&native);
  const SysSeam given = seam != nullptr ? *seam : SysSeam{};
  Install(g_table.get_tick_count, given.get_tick_count, native.get_tick_count);
  Install(g_table.get_local_time, given.get_local_time, native.get_local_time);
  Install(g_table.sleep, given.sleep, native.sleep);
  Install(g_table.open_file, given.open_file, native.open_file);
  Install(g_table.create_new_file, given.create_new_file, native.create_new_file);
  Install(g_table.write_file, given.write_file, native.write_file);
  Install(g_table.flush_file, given.flush_file, native.flush_file);
  Install(g_table.replace_file, given.replace_file, native.replace_file);
}

extern "C" KELPRA_API uint32_t sys_GetTickCount(void) { return Load(g_table.get_tick_count)(); }

extern "C" KELPRA_API void sys_GetLocalTime(SysTime* now) {
  if (now != nullptr) Load(g_table.get_local_time)(now);
}

extern "C" KELPRA_API void sys_Sleep(uint32_t milliseconds) { Load(g_table.sleep)(milliseconds); }

extern "C" KELPRA_API FILE* sys_OpenFile(const char* path, const char* mode) {
  return Load(g_table.open_file)(path, mode);
}

extern "C" KELPRA_API FILE* sys_CreateNewFile(const char* path) {
  return Load(g_table.create_new_file)(path);
}

extern "C" KELPRA_API int32_t sys_WriteFile(FILE* file, const void* data, size_t size) {
  if (file == nullptr || (data == nullptr && size != 0)) return -1;
  // Writing nothing succeeds without reaching the entry, even with null data.
  if (size == 0) return 0;
  // A short count is a failure, though part of the data may be written: 3 of 5 bytes gives -1.
  return Load(g_table.write_file)(file, data, size) == size ? 0 : -1;
}

extern "C" KELPRA_API int32_t sys_FlushFile(FILE* file) { return Load(g_table.flush_file)(file); }

// The entry's result is returned unchanged.
extern "C" KELPRA_API int32_t sys_ReplaceFile(const char* from, const char* to) {
  return Load(g_table.replace_file)(from, to);
}
