/* A host of tromvel.dll linked against one of the packaged import libraries,
 * with the functions declared as docs/remote-protocol.md describes them: it
 * serves "sum" on a pipe of its own, connects to itself and calls it. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

/* Registers a handler under the name "sum", listens on a pipe, then connects to that pipe from the
   same process and calls the handler, so one program uses both the serving and the calling
   exports. The handler takes its operands and hands back its answer through the opaque call
   pointer, and main reads the answer from the result object. Registration comes before listening,
   and the result and the peer are released before shutdown. The exit code is 0 only when the
   answer is 42 and shutdown returned 0. */
typedef int32_t(__stdcall* Handler)(void* call);
__declspec(dllimport) int32_t __stdcall proxy_regist_fun(const char* name, Handler handler);
__declspec(dllimport) int32_t
    __stdcall tromvel_pop_param(void* call, void* b1, uint32_t s1, void* b2, uint32_t s2, void* b3,
                                uint32_t s3, void* b4, uint32_t s4, void* b5, uint32_t s5, void* b6,
                                uint32_t s6);
__declspec(dllimport) int32_t
    __stdcall tromvel_push_param(void* call, const void* d1, uint32_t s1, const void* d2,
                                 uint32_t s2, const void* d3, uint32_t s3, const void* d4,
                                 uint32_t s4, const void* d5, uint32_t s5, const void* d6,
                                 uint32_t s6);
__declspec(dllimport) int32_t
    __stdcall tromvel_listen(const char* endpoint, const char* token_file);
__declspec(dllimport) int32_t __stdcall tromvel_shutdown(void);
__declspec(dllimport) void* __stdcall tromvel_connect(const char* endpoint, const char* token_file);
__declspec(dllimport) void __stdcall tromvel_close(void* peer);
__declspec(dllimport) void* __stdcall tromvel_call(void* peer, const char* name, const void* d1,
                                                   uint32_t s1, const void* d2, uint32_t s2,
                                                   const void* d3, uint32_t s3, const void* d4,
                                                   uint32_t s4, const void* d5, uint32_t s5,
                                                   const void* d6, uint32_t s6);
__declspec(dllimport) uint32_t __stdcall tromvel_result_count(const void* result);
__declspec(dllimport) const
    void* __stdcall tromvel_result_value(const void* result, uint32_t index, uint32_t* size);
__declspec(dllimport) void __stdcall free_tromvel(void* result);

/* Takes each operand as a raw 4-byte value; the four unused slots are passed as null with size 0.
   A nonzero pop status becomes the handler's own result, before a and b are used. */
static int32_t __stdcall Sum(void* call) {
  int32_t a = 0, b = 0;
  const int32_t popped = tromvel_pop_param(call, &a, 4, &b, 4, 0, 0, 0, 0, 0, 0, 0, 0);
  if (popped != 0) return popped;
  const int32_t sum = a + b;
  tromvel_push_param(call, &sum, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  return 0;
}

int main(void) {
  char endpoint[64];
  /* The process id keeps two hosts running at once from sharing a pipe name; process 1234 serves
     pipe:release-host-1234. */
  snprintf(endpoint, sizeof endpoint, "pipe:release-host-%lu", GetCurrentProcessId());
  if (proxy_regist_fun("sum", Sum) != 0 || tromvel_listen(endpoint, NULL) != 0) {
    fprintf(stderr, "cannot serve %s\n", endpoint);
    return 1;
  }
  void* peer = tromvel_connect(endpoint, NULL);
  const int32_t a = 40, b = 2;
  /* Without a peer the call is skipped, sum stays 0 and the check against 42 fails the run. */
  void* result = peer ? tromvel_call(peer, "sum", &a, 4, &b, 4, 0, 0, 0, 0, 0, 0, 0, 0) : NULL;
  int32_t sum = 0;
  uint32_t size = 0;
  const void* value =
      result && tromvel_result_count(result) == 1 ? tromvel_result_value(result, 0, &size) : NULL;
  /* An answer of another width is not copied, so it too leaves sum at 0. memcpy puts no alignment
     demand on the returned pointer. */
  if (value != NULL && size == 4) memcpy(&sum, value, 4);
  free_tromvel(result);
  if (peer) tromvel_close(peer);
  const int32_t stopped = tromvel_shutdown();
  if (sum != 42 || stopped != 0) {
    fprintf(stderr, "sum over %s: %d (shutdown %d)\n", endpoint, (int)sum, (int)stopped);
    return 1;
  }
  printf("tromvel host: served and called sum over %s\n", endpoint);
  return 0;
}
