// tromvel.dll on Windows: the named pipe and who may open it.
//
// Not here: a peer of another user being refused. Wine runs every process
// as one user (an Administrator) and keeps a pipe's access list without
// enforcing it on open, so only the list itself is checked; the identity
// check after connecting admits each peer of every other test.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "remote_support.h"
#include "tromvel_fixture.h"

namespace vornu_test {
namespace {

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return {};
  std::string copy(text);
  LocalFree(text);
  return copy;
}

std::string OwnUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  BYTE user[256];
  DWORD size = 0;
  const bool known = GetTokenInformation(token, TokenUser, user, sizeof user, &size);
  CloseHandle(token);
  return known ? SidText(reinterpret_cast<TOKEN_USER*>(user)->User.Sid) : std::string();
}

// Whom the pipe's list lets in, as a client reads it; "" entries for
// anything but a plain allowing entry. protected_list: inherits nothing.
std::multiset<std::string> PipeAdmits(const std::string& path, bool& protected_list) {
  std::multiset<std::string> admitted;
  HANDLE pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(pipe, INVALID_HANDLE_VALUE) << path << ": error " << GetLastError();
  if (pipe == INVALID_HANDLE_VALUE) return admitted;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, &list, nullptr, &descriptor);
  CloseHandle(pipe);
  EXPECT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
  if (read != ERROR_SUCCESS) return admitted;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  protected_list = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    ACE_HEADER* entry = nullptr;
    GetAce(list, i, reinterpret_cast<void**>(&entry));
    admitted.insert(entry->AceType == ACCESS_ALLOWED_ACE_TYPE
                        ? SidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart)
                        : std::string());
  }
  LocalFree(descriptor);
  return admitted;
}

// The pipe is \\.\pipe\vornu-NAME, its list names SYSTEM, the
// Administrators and our user and nobody else; a second service on the
// name is refused, and the name is free again once the service ended.
TEST_F(TromvelTest, ThePipeAdmitsOnlyOurUserSystemAndAdministrators) {
  const std::string endpoint = StartService();
  ASSERT_EQ(endpoint, TestEndpoint());
  bool protected_list = false;
  const std::multiset<std::string> admitted = PipeAdmits(ServiceSocketPath(), protected_list);
  EXPECT_EQ(admitted, (std::multiset<std::string>{"S-1-5-18", "S-1-5-32-544", OwnUser()}));
  EXPECT_TRUE(protected_list);

  tromvel_peer peer = Connect(endpoint);
  ASSERT_NE(peer, nullptr);
  const int32_t a = 40, b = 2;
  EXPECT_EQ(CallRemote(tromvel_, peer, "sum", {{&a, 4}, {&b, 4}}).Int(0), 42);
  tromvel_.close(peer);

  {
    ChildProcess second({TEST_SERVICE, TROMVEL_LIBRARY, endpoint});
    EXPECT_EQ(second.ReadLine().value_or(""), "listen failed -4");
  }
  EXPECT_EQ(service_->Finish(), 0);
  service_.reset();
  EXPECT_EQ(StartService(), endpoint);
}

// Names that are no plain word never reach the pipe namespace.
TEST_F(TromvelTest, PipeNamesAreOnePlainWord) {
  for (const char* endpoint : {"pipe:", "pipe:a\\b", "pipe:../x", "pipe:a b", "unix:data/x.sock"}) {
    EXPECT_EQ(StartService(endpoint), "") << endpoint;
    EXPECT_EQ(service_->Finish(), 1) << endpoint;
    service_.reset();
  }
}

}  // namespace
}  // namespace vornu_test
