// The command as a Windows service, with the service control manager of the
// Wine prefix: what install registers (every path quoted), the manager's
// stop ending the service through its requests, and remove stopping a
// running service first. The probe (service_probe.cc) stands in for
// vornu.exe; the command itself runs as a service in the release test.
#include <windows.h>

#include <gtest/gtest.h>
#include <shellapi.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_system.h"
#include "work_dir.h"

namespace vornu::cli {
namespace {

namespace fs = std::filesystem;

// Installs, starts, stops and removes a real Windows service and looks at the results through the
// service control manager. RunProbe runs the probe program for install and remove, while the tests
// open the service themselves to read its configuration, send controls and wait for states. The
// fixture gives each test its own service name and deletes what a failed test left behind. What
// the running service was asked to do is read back from stopped.txt in its directory.
int RunProbe(const std::wstring& arguments) {
  std::wstring line =
      L"\"" + fs::path(VORNU_SERVICE_PROBE).make_preferred().wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // With no application name given, the quoted first word of the line names the program.
  // CreateProcessW may write into the line, so it needs a buffer that can be changed.
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process) == 0) {
    return -1;
  }
  // The exit code counts only once the process has ended.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

// Closes the handle at the end of its block. The tests rely on this, because a deleted service
// stays registered until the last handle to it is closed.
struct ServiceHandle {
  explicit ServiceHandle(SC_HANDLE h) : handle(h) {}
  ~ServiceHandle() {
    if (handle != nullptr) CloseServiceHandle(handle);
  }
  SC_HANDLE handle;
};

// The manager reports a service's state as it changes; nothing signals it.
bool ReachesState(SC_HANDLE service, DWORD state) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  SERVICE_STATUS status{};
  // Gives up after 60 seconds, or at once if the query fails.
  while (QueryServiceStatus(service, &status) != 0 && std::chrono::steady_clock::now() < until) {
    if (status.dwCurrentState == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::vector<std::wstring> CommandLineWords(const std::wstring& line) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> result(words, words + count);
  // The array and its words are one block, freed in one call after the words were copied.
  LocalFree(words);
  return result;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wine's ntdll exports this function, that of Windows does not. A skip leaves manager_ null,
    // which TearDown checks before using it.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
      GTEST_SKIP() << "Wine runs two service managers in a freshly booted prefix, and a service "
                      "made through one is not seen through the other; the release test drives "
                      "a service from install to remove instead";
    }
    // Each test its own service: ctest runs them side by side in one prefix.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Widening letter by letter is enough here, as the test names are plain ASCII.
    name_ = L"vornu-probe-" + std::wstring(test.begin(), test.end());
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr) << "no service manager: " << GetLastError();
  }
  void TearDown() override {
    if (manager_ == nullptr) return;
    // Clears up after a test that ended before its Remove. If the service is already gone, the
    // handle is null and nothing is deleted.
    ServiceHandle left(OpenServiceW(manager_, name_.c_str(), DELETE));
    if (left.handle != nullptr) DeleteService(left.handle);
    CloseServiceHandle(manager_);
  }
  SC_HANDLE Open() { return OpenServiceW(manager_, name_.c_str(), SERVICE_ALL_ACCESS); }
  int Install(const std::wstring& dir_argument) {
    return RunProbe(L"install " + name_ + L" " + dir_argument);
  }
  int Remove() { return RunProbe(L"remove " + name_); }

  std::wstring name_;
  SC_HANDLE manager_ = nullptr;
};

TEST_F(ServiceManagerTest, InstallRegistersTheProgramAndItsDirectoryQuoted) {
  vornu_test::WorkDir work(false);
  // A folder with a blank, and a drive root, whose backslash must not
  // swallow the closing quote.
  const std::vector<std::wstring> dirs = {(work.path() / "with blank").make_preferred().wstring(),
                                          L"C:\\"};
  for (const std::wstring& dir : dirs) {
    fs::create_directories(dir);
    // A backslash right before a quote would escape it, so the drive root is passed as "C:\\",
    // with its last backslash doubled.
    ASSERT_EQ(Install(L"\"" + dir + (dir.back() == L'\\' ? L"\\\"" : L"\"")), 0);
    {
      ServiceHandle service(Open());
      ASSERT_NE(service.handle, nullptr);
      // The strings that the structure points to are stored in this buffer too, so it must be much
      // larger than the structure.
      std::vector<char> buffer(8192);
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
      DWORD needed = 0;
      ASSERT_NE(QueryServiceConfigW(service.handle, config, buffer.size(), &needed), 0);
      const std::wstring line = config->lpBinaryPathName;
      EXPECT_EQ(line.front(), L'"') << "the program's path is quoted";
      const std::vector<std::wstring> words = CommandLineWords(line);
      const std::vector<std::wstring> expected = {
          fs::path(VORNU_SERVICE_PROBE).make_preferred().wstring(),
          L"service",
          L"run",
          L"--name",
          name_,
          L"--dir",
          dir};
      ASSERT_EQ(words.size(), expected.size()) << fs::path(line).string();
      // Word 0, the program, is compared below by file name only. The others must match exactly,
      // the directory with a single backslash again.
      for (size_t i = 1; i < words.size(); ++i) EXPECT_EQ(words[i], expected[i]) << i;
      EXPECT_EQ(fs::path(words[0]).filename(), fs::path(expected[0]).filename());
      EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    }
    // Removed once the last handle to it is closed.
    ASSERT_EQ(Remove(), 0);
    ServiceHandle gone(Open());
    EXPECT_EQ(gone.handle, nullptr) << "removed";
  }
}

TEST_F(ServiceManagerTest, TheManagersStopEndsTheServiceThroughItsRequests) {
  vornu_test::WorkDir work(false);
  const std::wstring dir = work.path().wstring();
  ASSERT_EQ(Install(L"\"" + dir + L"\""), 0);
  ServiceHandle service(Open());
  ASSERT_NE(service.handle, nullptr);
  ASSERT_NE(StartServiceW(service.handle, 0, nullptr), 0) << GetLastError();
  // StartServiceW can return while the service is still starting, so the controls wait until it
  // runs.
  ASSERT_TRUE(ReachesState(service.handle, SERVICE_RUNNING));
  SERVICE_STATUS status{};
  EXPECT_NE(ControlService(service.handle, SERVICE_CONTROL_PARAMCHANGE, &status), 0);
  ASSERT_NE(ControlService(service.handle, SERVICE_CONTROL_STOP, &status), 0) << GetLastError();
  // The exit code and stopped.txt are final only after the stop is complete.
  ASSERT_TRUE(ReachesState(service.handle, SERVICE_STOPPED));
  ASSERT_NE(QueryServiceStatus(service.handle, &status), 0);
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(vornu_test::ReadFileBytes(work.path() / "stopped.txt"),
            "service parameters changed\nservice stop\n");
}

TEST_F(ServiceManagerTest, RemoveStopsARunningServiceFirst) {
  vornu_test::WorkDir work(false);
  ASSERT_EQ(Install(L"\"" + work.path().wstring() + L"\""), 0);
  {
    // This handle must be closed before Remove, or the service would still be registered at the
    // last check.
    ServiceHandle service(Open());
    ASSERT_NE(StartServiceW(service.handle, 0, nullptr), 0) << GetLastError();
    ASSERT_TRUE(ReachesState(service.handle, SERVICE_RUNNING));
  }
  ASSERT_EQ(Remove(), 0);
  // The line comes from the service itself, so remove asked it to stop and did not just end its
  // process.
  EXPECT_EQ(vornu_test::ReadFileBytes(work.path() / "stopped.txt"), "service stop\n");
  ServiceHandle gone(Open());
  EXPECT_EQ(gone.handle, nullptr);
}

}  // namespace
}  // namespace vornu::cli
