// A service of test procedures on libtromvel, in its own process:
//   test_service LIBRARY ENDPOINT [TOKEN_FILE]
// Prints "ready ENDPOINT" (or "listen failed N") and serves until its stdin
// closes.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "hostlib_api.h"
#include "library_symbol.h"

namespace {

struct Api {
  proxy_regist_fun_fn regist;
  tromvel_pop_param_fn pop;
  tromvel_push_param_fn push;
  tromvel_pop_string_fn pop_string;
  tromvel_push_string_fn push_string;
  get_tromvel_fn peer_of;
  tromvel_call_fn call;
  free_tromvel_fn free_result;
  tromvel_result_status_fn result_status;
  tromvel_result_error_fn result_error;
} api;

std::mutex block_mutex;
std::condition_variable block_released;
bool released = false;

#define NO_PAIRS5 0, 0, 0, 0, 0, 0, 0, 0, 0, 0

int32_t Push32(tromvel_call_handle call, int32_t value) {
  return api.push(call, &value, 4, NO_PAIRS5);
}

// Two 4-byte numbers -> their sum.
int32_t VORNU_CALL Sum(tromvel_call_handle call) {
  int32_t a = 0, b = 0;
  const int32_t popped = api.pop(call, &a, 4, &b, 4, 0, 0, 0, 0, 0, 0, 0, 0);
  if (popped != 0) return popped;
  Push32(call, a + b);
  return 0;
}

// The quick handler of "sum2" (whose own handler is Sum): status 1 for the
// sum it answers itself; for a negative first number it pushes a stray value
// and defers, and Sum must see the call as it came.
int32_t VORNU_CALL QuickSum(tromvel_call_handle call) {
  int32_t a = 0, b = 0;
  const int32_t popped = api.pop(call, &a, 4, &b, 4, 0, 0, 0, 0, 0, 0, 0, 0);
  if (popped != 0) return popped;
  if (a < 0) {
    Push32(call, -1);
    return TROMVEL_DEFER;
  }
  Push32(call, a + b);
  return 1;
}

// Pops (4, 8) into patterned buffers and shows them whatever the outcome.
int32_t VORNU_CALL PopCheck(tromvel_call_handle call) {
  unsigned char first[4], second[8];
  std::memset(first, 0xAB, sizeof first);
  std::memset(second, 0xAB, sizeof second);
  const int32_t popped = api.pop(call, first, 4, second, 8, 0, 0, 0, 0, 0, 0, 0, 0);
  api.push(call, first, 4, second, 8, 0, 0, 0, 0, 0, 0, 0, 0);
  return popped;
}

int32_t VORNU_CALL EchoText(tromvel_call_handle call) {
  char text[1024];
  const int32_t length = api.pop_string(call, text, sizeof text);
  if (length >= 0) api.push_string(call, text);
  return length;
}

// Calls the caller's TaskRecall with the text it sent; replies its status.
int32_t VORNU_CALL CallBack(tromvel_call_handle call) {
  char text[1024];
  if (api.pop_string(call, text, sizeof text) < 0) return -1;
  void* result = api.call(api.peer_of(call), "TaskRecall", text,
                          static_cast<uint32_t>(std::strlen(text) + 1), NO_PAIRS5);
  const int32_t answered = result != nullptr ? 1 : 0;
  const int32_t status = api.result_status(result);
  api.push(call, &answered, 4, &status, 4, 0, 0, 0, 0, 0, 0, 0, 0);
  api.free_result(result);
  return 0;
}

// Waits up to 10 s for Release; replies whether it came.
int32_t VORNU_CALL Block(tromvel_call_handle call) {
  std::unique_lock<std::mutex> hold(block_mutex);
  const bool came =
      block_released.wait_for(hold, std::chrono::seconds(10), [] { return released; });
  released = false;
  Push32(call, came ? 1 : 0);
  return 0;
}

int32_t VORNU_CALL Release(tromvel_call_handle call) {
  {
    std::lock_guard<std::mutex> hold(block_mutex);
    released = true;
  }
  block_released.notify_all();
  Push32(call, 0);
  return 0;
}

// Pushes values of 1 MiB until the library refuses; replies past the limit.
int32_t VORNU_CALL Big(tromvel_call_handle call) {
  static char chunk[1 << 20];
  for (int i = 0; i < 32; ++i) {
    if (api.push(call, chunk, sizeof chunk, NO_PAIRS5) != 0) return 0;
  }
  return 0;
}

// One value of the size asked for (at most 16 MiB less the framing).
int32_t VORNU_CALL Bulk(tromvel_call_handle call) {
  static std::vector<char> bytes((16 << 20) - 64, 'b');
  uint32_t size = 0;
  const int32_t popped = api.pop(call, &size, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  if (popped != 0) return popped;
  return api.push(call, bytes.data(), std::min<uint32_t>(size, bytes.size()), NO_PAIRS5);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  void* library = vornu_test::OpenLibrary(argv[1]);
  if (library == nullptr) return 3;
  api = {vornu_test::FindSymbol<proxy_regist_fun_fn>(library, "proxy_regist_fun"),
         vornu_test::FindSymbol<tromvel_pop_param_fn>(library, "tromvel_pop_param"),
         vornu_test::FindSymbol<tromvel_push_param_fn>(library, "tromvel_push_param"),
         vornu_test::FindSymbol<tromvel_pop_string_fn>(library, "tromvel_pop_string"),
         vornu_test::FindSymbol<tromvel_push_string_fn>(library, "tromvel_push_string"),
         vornu_test::FindSymbol<get_tromvel_fn>(library, "get_tromvel"),
         vornu_test::FindSymbol<tromvel_call_fn>(library, "tromvel_call"),
         vornu_test::FindSymbol<free_tromvel_fn>(library, "free_tromvel"),
         vornu_test::FindSymbol<tromvel_result_status_fn>(library, "tromvel_result_status"),
         vornu_test::FindSymbol<tromvel_result_error_fn>(library, "tromvel_result_error")};
  auto listen = vornu_test::FindSymbol<tromvel_listen_fn>(library, "tromvel_listen");
  auto shutdown = vornu_test::FindSymbol<tromvel_shutdown_fn>(library, "tromvel_shutdown");
  auto endpoint = vornu_test::FindSymbol<tromvel_endpoint_fn>(library, "tromvel_endpoint");

  api.regist("sum", &Sum);
  api.regist("pop_check", &PopCheck);
  api.regist("echo_text", &EchoText);
  api.regist("call_back", &CallBack);
  api.regist("block", &Block);
  api.regist("release", &Release);
  api.regist("big", &Big);
  api.regist("bulk", &Bulk);
  api.regist("sum2", &Sum);
  auto regist_quick = vornu_test::FindSymbol<proxy_regist_quick_fn>(library, "proxy_regist_quick");
  if (regist_quick("sum2", &QuickSum) != 0 || regist_quick("no_such_procedure", &QuickSum) != -1) {
    return 5;
  }

  const int32_t listening = listen(argv[2], argc > 3 ? argv[3] : nullptr);
  if (listening != 0) {
    std::printf("listen failed %d\n", listening);
    std::fflush(stdout);
    return 1;
  }
  char bound[256];
  endpoint(bound, sizeof bound);
  std::printf("ready %s\n", bound);
  std::fflush(stdout);
  // Until stdin closes.
  while (std::fgetc(stdin) != EOF) {
  }
  return shutdown() == 0 ? 0 : 4;
}
