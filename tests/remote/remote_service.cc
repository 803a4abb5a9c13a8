// The module served as a host serves it, in its own process:
//   vornu_remote_service TROMVEL_LIBRARY ENDPOINT [TOKEN_FILE]
// The working directory is the test's. Prints "ready ENDPOINT" (or "listen
// failed N"), then obeys lines on stdin until it closes:
//   host-regist   registers the host's own message callback; its messages
//                 are printed as "host-msg TEXT"
//   host-hold     registers a host callback that prints "host-held TEXT"
//                 and returns only after the line host-release
// Built twice: as a host of libvornu.so, and (SERVE_WITHOUT_INIT) with the
// module's objects, registering the procedures without vornu_init so that
// the guards answer.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "hostlib_api.h"
#include "library_symbol.h"
#include "vornu.h"
#ifdef SERVE_WITHOUT_INIT
#include "host_binding.h"
#include "module.h"
#endif

namespace {

std::mutex output_mutex;

void Print(const std::string& line) {
  std::lock_guard<std::mutex> hold(output_mutex);
  std::cout << line << std::endl;
}

void VORNU_CALL HostMessage(const char* text, void*) { Print(std::string("host-msg ") + text); }

std::mutex hold_mutex;
std::condition_variable hold_changed;
bool hold_released = false;

// Holds the reporting thread, and whatever lock it holds, until released.
void VORNU_CALL HoldingMessage(const char* text, void*) {
  Print(std::string("host-held ") + text);
  std::unique_lock<std::mutex> hold(hold_mutex);
  hold_changed.wait(hold, [] { return hold_released; });
}

void StartModule() {
#ifdef SERVE_WITHOUT_INIT
  vornu::BindRemoteLibrary();
  vornu::RegisterModuleProcedures();
#else
  if (vornu_init() != VORNU_OK) Print("init failed");
#endif
}

void StopModule() {
#ifdef SERVE_WITHOUT_INIT
  vornu::UnbindRemoteLibrary();
#else
  vornu_deinit();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  // The host's own hold of the library the module loads by name.
  void* library = vornu_test::OpenLibrary(argv[1]);
  if (library == nullptr) return 3;
  auto listen = vornu_test::FindSymbol<tromvel_listen_fn>(library, "tromvel_listen");
  auto shutdown = vornu_test::FindSymbol<tromvel_shutdown_fn>(library, "tromvel_shutdown");
  auto endpoint = vornu_test::FindSymbol<tromvel_endpoint_fn>(library, "tromvel_endpoint");
  auto set_call_timeout =
      vornu_test::FindSymbol<tromvel_set_call_timeout_fn>(library, "tromvel_set_call_timeout");
  if (const char* timeout = std::getenv("VORNU_TEST_CALL_TIMEOUT_MS")) {
    set_call_timeout(static_cast<uint32_t>(std::atoi(timeout)));
  }

  StartModule();
  const int32_t listening = listen(argv[2], argc > 3 ? argv[3] : nullptr);
  if (listening != 0) {
    Print("listen failed " + std::to_string(listening));
    StopModule();
    return 1;
  }
  char bound[256] = {};
  endpoint(bound, sizeof bound);
  Print(std::string("ready ") + bound);

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "host-regist") {
      Print("regist " + std::to_string(vornu_regist_msg(&HostMessage, nullptr)));
    } else if (line == "host-hold") {
      Print("regist " + std::to_string(vornu_regist_msg(&HoldingMessage, nullptr)));
    } else if (line == "host-release") {
      std::lock_guard<std::mutex> hold(hold_mutex);
      hold_released = true;
      hold_changed.notify_all();
    }
  }
  {
    std::lock_guard<std::mutex> hold(hold_mutex);
    hold_released = true;
    hold_changed.notify_all();
  }
  // Serving stops first: no handler runs once the module is gone.
  const int32_t stopped = shutdown();
  StopModule();
  return stopped == 0 ? 0 : 4;
}
