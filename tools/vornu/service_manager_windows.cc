/*
 * Registers, removes and runs the program as a Windows service. Installing stores a command line
 * with the service control manager, which later starts the process with it; RunUnderServiceManager
 * then fills g_running and enters the dispatcher, which calls ServiceMain. From there serve does
 * the work, Report passes state changes to the manager, and OnControl turns its controls into
 * ServiceRequests. All of them share g_running, so it must be filled before the dispatcher starts.
 */
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "console.h"
#include "exit_codes.h"
#include "host_system.h"
#include "service_manager.h"
#include "service_requests.h"

namespace vornu::cli {

namespace {

namespace fs = std::filesystem;

std::wstring WideOf(const std::string& utf8) { return PathOfUtf8(utf8).wstring(); }

std::string Utf8OfWide(const std::wstring& wide) { return Utf8Of(fs::path(wide)); }

// Call it right after the failing system call: the reason comes from GetLastError, read here
// before Err can overwrite it.
int Failed(const std::string& what) {
  const std::string reason = SystemErrorText(GetLastError());
  Err("vornu: %s: %s\n", what.c_str(), reason.c_str());
  return kExitFailed;
}

struct HandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, HandleCloser>;

// One argument as the command line's parser reads it back: in quotes, a
// run of backslashes doubled before a quote (the closing one included).
std::wstring Quoted(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the pending backslashes are doubled and one more escapes the quote, so \"
    // becomes \\\"; before other characters they stay as they are.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  return quoted + L"\"";
}

std::wstring ThisExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A truncated name returns the buffer size itself, so only a smaller length means a whole
    // path; otherwise the buffer doubles, from 260 to 520 characters and on.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Resolves a relative path against the installer's current directory, since the service process
// will start in another one.
std::wstring AbsoluteWide(const std::string& utf8) {
  return fs::absolute(PathOfUtf8(utf8)).lexically_normal().make_preferred().wstring();
}

// The command line the manager starts: every path absolute and quoted, so
// that no folder on the way can stand in for the program.
std::wstring ServiceCommandLine(const ServiceInstall& install) {
  std::wstring line = Quoted(ThisExecutable()) + L" service run --name " +
                      Quoted(WideOf(install.name)) + L" --dir " + Quoted(AbsoluteWide(install.dir));
  if (!install.listen.empty()) line += L" --listen " + Quoted(WideOf(install.listen));
  if (!install.token_file.empty()) {
    line += L" --token-file " + Quoted(AbsoluteWide(install.token_file));
  }
  return line;
}

// Polls every 100 ms; false means the deadline passed or a query failed. The state is checked
// before the clock, so one reached during the last sleep still counts.
bool WaitForState(SC_HANDLE service, DWORD state, std::chrono::seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  SERVICE_STATUS status{};
  while (QueryServiceStatus(service, &status) != 0) {
    if (status.dwCurrentState == state) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The service this process runs for the manager.
struct Running {
  std::wstring name;
  // Points at the caller's function, which outlives its use because the dispatcher call returns
  // only after the service has stopped.
  const std::function<int(const std::function<void()>&)>* serve = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  int exit_code = kExitFailed;
};
Running g_running;

void Report(DWORD state, DWORD exit_code = NO_ERROR) {
  g_running.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_running.status.dwCurrentState = state;
  // Stop, shutdown and parameter changes are accepted only while running, not during the start or
  // once a stop is pending.
  g_running.status.dwControlsAccepted =
      state == SERVICE_RUNNING
          ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE
          : 0;
  // The manager reads the service-specific code only with ERROR_SERVICE_SPECIFIC_ERROR: exit code
  // 2 gives that error plus 2, exit code 0 gives NO_ERROR.
  g_running.status.dwWin32ExitCode =
      exit_code == NO_ERROR ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  g_running.status.dwServiceSpecificExitCode = exit_code;
  g_running.status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 30000;
  ++g_running.status.dwCheckPoint;
  SetServiceStatus(g_running.handle, &g_running.status);
}

// Only reports and queues, then returns to the manager; the stop itself is reported by ServiceMain
// once serve has returned.
DWORD WINAPI OnControl(DWORD control, DWORD /*type*/, void* /*data*/, void* /*context*/) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      Report(SERVICE_STOP_PENDING);
      ServiceRequests::Post({false, "service stop"});
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      ServiceRequests::Post({false, "shutdown"});
      return NO_ERROR;
    case SERVICE_CONTROL_PARAMCHANGE:
      ServiceRequests::Post({true, "service parameters changed"});
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD /*argc*/, wchar_t** /*argv*/) {
  g_running.handle = RegisterServiceCtrlHandlerExW(g_running.name.c_str(), &OnControl, nullptr);
  if (g_running.handle == nullptr) return;
  Report(SERVICE_START_PENDING);
  // Blocks for the service's whole life; the manager sees it as starting until serve calls the
  // function it is given.
  g_running.exit_code = (*g_running.serve)([] { Report(SERVICE_RUNNING); });
  Report(SERVICE_STOPPED, static_cast<DWORD>(g_running.exit_code));
}

}  // namespace

bool HasServiceManager() { return true; }

int InstallService(const ServiceInstall& install) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return Failed("cannot open the service manager");
  const std::wstring name = WideOf(install.name);
  const std::wstring display = L"vornu (" + name + L")";
  const std::wstring line = ServiceCommandLine(install);
  // SERVICE_CHANGE_CONFIG is the right the description below needs. The service is registered
  // here, not started.
  ScHandle service(CreateServiceW(manager.get(), name.c_str(), display.c_str(),
                                  SERVICE_CHANGE_CONFIG, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, line.c_str(), nullptr,
                                  nullptr, nullptr, nullptr, nullptr));
  if (!service) return Failed("cannot install the service " + install.name);
  std::wstring about = L"Scheduled cleanup and backup of files in " + AbsoluteWide(install.dir);
  SERVICE_DESCRIPTIONW description{about.data()};
  ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
  Out("installed the service %s: %s\n", install.name.c_str(), Utf8OfWide(line).c_str());
  return kExitDone;
}

int RemoveService(const std::string& name_utf8) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Failed("cannot open the service manager");
  const std::wstring name = WideOf(name_utf8);
  ScHandle service(
      OpenServiceW(manager.get(), name.c_str(), DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service) return Failed("cannot open the service " + name_utf8);
  SERVICE_STATUS status{};
  if (QueryServiceStatus(service.get(), &status) != 0 && status.dwCurrentState != SERVICE_STOPPED) {
    // The result is not checked: a service already stopping refuses the control, yet the wait
    // below still sees it stop.
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    if (!WaitForState(service.get(), SERVICE_STOPPED, std::chrono::seconds(60))) {
      return Failed("the service " + name_utf8 + " did not stop");
    }
    Out("stopped the service %s\n", name_utf8.c_str());
  }
  if (DeleteService(service.get()) == 0) return Failed("cannot remove the service " + name_utf8);
  Out("removed the service %s\n", name_utf8.c_str());
  return kExitDone;
}

int RunUnderServiceManager(const std::string& name,
                           const std::function<int(const std::function<void()>&)>& serve) {
  g_running.name = WideOf(name);
  g_running.serve = &serve;
  SERVICE_TABLE_ENTRYW table[] = {{g_running.name.data(), &ServiceMain}, {nullptr, nullptr}};
  // Blocks this thread while ServiceMain runs on another, and fails when the manager did not start
  // the process.
  if (StartServiceCtrlDispatcherW(table) == 0) {
    return Failed(
        "`vornu service run` is started by the service manager; in a console use "
        "`vornu serve`");
  }
  return g_running.exit_code;
}

}  // namespace vornu::cli
