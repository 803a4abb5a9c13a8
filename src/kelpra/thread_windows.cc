// Threads, locks, ticks and the clock on Win32: the native calls themselves.
#include <cstring>
#include <memory>
#include <new>

#include "windows_internal.h"

namespace {

// Carries both values through the single pointer CreateThread passes on; it lives on the heap
// because sys_CreateThread may return before the new thread reads it.
struct ThreadStart {
  sys_thread_routine routine;
  void* argument;
};

// The routine is a plain C function, the thread procedure __stdcall: this
// bridges the two calling conventions.
DWORD WINAPI ThreadProc(LPVOID parameter) {
  // Owning the block from the first line frees it whether the routine returns or throws.
  const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
  try {
    return start->routine(start->argument);
  } catch (...) {
    return 0;  // a routine that throws ends its thread like one that returns
  }
}

// Maps 0 and KELPRA_INVALID to null, which makes Enter, Leave and Delete do nothing and TryEnter
// return 0; any other value is taken as a pointer unchecked.
CRITICAL_SECTION* Lock(sys_handle lock) {
  return lock == 0 || lock == KELPRA_INVALID ? nullptr : reinterpret_cast<CRITICAL_SECTION*>(lock);
}

}  // namespace

extern "C" KELPRA_API sys_handle sys_CreateThread(sys_thread_routine routine, void* argument,
                                                  uint32_t flags) {
  if (routine == nullptr || flags != 0) return 0;
  auto start = std::unique_ptr<ThreadStart>(new (std::nothrow) ThreadStart{routine, argument});
  if (start == nullptr) return 0;
  HANDLE thread = CreateThread(nullptr, 0, &ThreadProc, start.get(), 0, nullptr);
  if (thread == nullptr) return 0;
  // Only after CreateThread succeeded: on the failure return above, start still frees the block,
  // while from here on ThreadProc does.
  start.release();  // now owned by the thread
  return reinterpret_cast<sys_handle>(thread);
}

extern "C" KELPRA_API uint32_t sys_WaitForSingleObject(sys_handle handle, uint32_t milliseconds) {
  if (handle == 0 || handle == KELPRA_INVALID) return KELPRA_WAIT_FAILED;
  // The timeout and the result pass through unconverted, so the KELPRA_ wait constants have to
  // match the Win32 values.
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), milliseconds);
}

extern "C" KELPRA_API int32_t sys_CloseHandle(sys_handle handle) {
  if (handle == 0 || handle == KELPRA_INVALID) return 0;
  // Closing the handle of a running thread does not stop it.
  return CloseHandle(reinterpret_cast<HANDLE>(handle)) ? 1 : 0;
}

void kelpra::NativeSleep(uint32_t milliseconds) { Sleep(milliseconds); }

uint32_t kelpra::NativeTickCount() {
  // Callers use tick 0 to mean "run now"; the tick skips it when it wraps.
  const DWORD tick = GetTickCount();
  // The 32-bit millisecond count wraps after about 49.7 days; a raw 0 is reported as 1, so two
  // successive milliseconds then read alike.
  return tick != 0 ? tick : 1;
}

extern "C" KELPRA_API sys_handle sys_InitializeCriticalSection(void) {
  // A critical section must not be moved or copied once initialised, so it stays on the heap and
  // its address is the handle.
  auto* section = new (std::nothrow) CRITICAL_SECTION;
  if (section == nullptr) return 0;
  InitializeCriticalSection(section);
  return reinterpret_cast<sys_handle>(section);
}

extern "C" KELPRA_API void sys_DeleteCriticalSection(sys_handle lock) {
  if (CRITICAL_SECTION* section = Lock(lock)) {
    DeleteCriticalSection(section);
    delete section;
  }
}

extern "C" KELPRA_API void sys_EnterCriticalSection(sys_handle lock) {
  if (CRITICAL_SECTION* section = Lock(lock)) EnterCriticalSection(section);
}

extern "C" KELPRA_API int32_t sys_TryEnterCriticalSection(sys_handle lock) {
  CRITICAL_SECTION* section = Lock(lock);
  // Succeeds again for the thread that already owns the section; each success needs its own Leave.
  return section != nullptr && TryEnterCriticalSection(section) ? 1 : 0;
}

extern "C" KELPRA_API void sys_LeaveCriticalSection(sys_handle lock) {
  if (CRITICAL_SECTION* section = Lock(lock)) LeaveCriticalSection(section);
}

void kelpra::NativeLocalTime(SysTime* now) {
  if (now == nullptr) return;
  SYSTEMTIME local{};
  GetLocalTime(&local);
  // The byte copy relies on the equal sizes asserted in windows_internal.h.
  std::memcpy(now, &local, sizeof local);
}

extern "C" KELPRA_API int32_t sys_DisableThreadLibraryCalls(void* module) {
  return DisableThreadLibraryCalls(static_cast<HMODULE>(module)) ? 1 : 0;
}

extern "C" KELPRA_API uint32_t sys_GetProcessorCount(void) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  uint32_t count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0) {
    // Each step clears the lowest set bit: 1011 becomes 1010, 1000, then 0, giving a count of 3.
    for (; process != 0; process &= process - 1) ++count;
  }
  // A failed call or an empty mask leaves 0 and falls through to the system's processor count.
  if (count > 0) return count;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}
