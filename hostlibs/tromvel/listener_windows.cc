// Listening on Windows: the named pipe \\.\pipe\vornu-NAME, on overlapped
// I/O through Asio's stream handles, or loopback TCP. The pipe's security
// descriptor admits only our user, SYSTEM and the Administrators; each peer's
// token is read again after it connected, so that nobody else is served
// even where the descriptor was not enforced.
#include <winsock2.h>
// After winsock2.h.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <chrono>
#include <cstdlib>
#include <set>
#include <vector>

#include "listener.h"
#include "socket_listener.h"
#include "token_file.h"

namespace tromvel {

const char kDefaultEndpoint[] = "pipe:default";

namespace {

using Tcp = asio::ip::tcp;
using PipeHandle = asio::windows::stream_handle;

// Instances waiting for a client at once: a burst of connects finds one
// free, and one of them always holds the name while we serve.
constexpr int kWaitingInstances = 4;
constexpr DWORD kPipeBuffer = 64 * 1024;

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct LocalFreer {
  void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

std::wstring PipePath(const std::string& name) {
  // The name is plain ASCII (ParseEndpoint checks it).
  return L"\\\\.\\pipe\\vornu-" + std::wstring(name.begin(), name.end());
}

// The user of a token, copied out; empty on failure.
std::vector<BYTE> TokenUser(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token, ::TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<BYTE> copy(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
  return copy;
}

// This process's user; empty on failure.
const std::vector<BYTE>& OwnUser() {
  static const std::vector<BYTE> user = [] {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::vector<BYTE>();
    const Handle hold(token);
    return TokenUser(token);
  }();
  return user;
}

bool SidIs(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

bool SidIsOwnUser(PSID sid) {
  const std::vector<BYTE>& own = OwnUser();
  return !own.empty() && IsValidSid(sid) && EqualSid(sid, const_cast<BYTE*>(own.data()));
}

// Our user, SYSTEM or an Administrator: whom every procedure is open to.
bool TokenIsPrivileged(HANDLE token) {
  std::vector<BYTE> user = TokenUser(token);
  if (user.empty()) return false;
  if (SidIsOwnUser(user.data()) || SidIs(user.data(), WinLocalSystemSid)) return true;
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  BOOL member = FALSE;
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) &&
         CheckTokenMembership(token, administrators, &member) && member;
}

// The pipe's descriptor: SYSTEM, the Administrators and our user, nobody
// else, nothing inherited.
LocalMemory PipeSecurity() {
  const std::vector<BYTE>& own = OwnUser();
  if (own.empty()) return nullptr;
  wchar_t* own_text = nullptr;
  if (!ConvertSidToStringSidW(const_cast<BYTE*>(own.data()), &own_text)) return nullptr;
  const LocalMemory own_hold(own_text);
  const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + std::wstring(own_text) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return nullptr;
  }
  return LocalMemory(descriptor);
}

// Administrators' well-known identifier.
bool SidIsAdministrators(PSID sid) { return SidIs(sid, WinBuiltinAdministratorsSid); }

// A token file may be read by nobody but us, SYSTEM and the Administrators,
// and is ours: every allowing entry of its list names one of them.
bool TokenFileIsPrivate(HANDLE file) {
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const LocalMemory hold(descriptor);
  if (owner == nullptr || !SidIsOwnUser(owner) || list == nullptr)
    return false;  // null: open to all
  for (DWORD i = 0; i < list->AceCount; ++i) {
    ACE_HEADER* entry = nullptr;
    if (!GetAce(list, i, reinterpret_cast<void**>(&entry))) return false;
    if (entry->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (entry->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    if (!SidIsOwnUser(sid) && !SidIs(sid, WinLocalSystemSid) && !SidIsAdministrators(sid)) {
      return false;
    }
  }
  return true;
}

// Who a connected client is, from its own token as the pipe hands it over;
// nullopt when it may not be served (or would not say who it is).
std::optional<PeerIdentity> PipePeer(HANDLE pipe) {
  if (!ImpersonateNamedPipeClient(pipe)) return std::nullopt;
  HANDLE token = nullptr;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  // Never go on as the client.
  if (!RevertToSelf()) std::abort();
  if (!opened) return std::nullopt;
  const Handle hold(token);
  if (!TokenIsPrivileged(token)) return std::nullopt;
  PeerIdentity peer;
  peer.privileged = true;
  return peer;
}

// One pipe instance, created for the I/O context that will drive it.
HANDLE CreateInstance(const std::wstring& path, PSECURITY_DESCRIPTOR security, bool first) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
  const DWORD open_mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return CreateNamedPipeW(
      path.c_str(), open_mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &attributes);
}

// Whether a server holds the name: its pipe opens, all its instances are
// busy, or it is another user's. FILE_FLAG_FIRST_PIPE_INSTANCE says so as well where it is
// honoured; Wine ignores it.
bool PipeExists(const std::wstring& path) {
  HANDLE probe = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                             SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    return true;
  }
  const DWORD error = GetLastError();
  return error == ERROR_PIPE_BUSY || error == ERROR_ACCESS_DENIED;
}

class PipeListener final : public Listener {
 public:
  PipeListener(asio::io_context& context, Endpoint bound, LocalMemory security)
      : context_(context),
        pause_(context),
        bound_(std::move(bound)),
        path_(PipePath(bound_.path)),
        security_(std::move(security)) {}

  // Creates the first instance: the name is ours, or taken (false).
  bool Claim() {
    if (PipeExists(path_)) return false;
    HANDLE first = CreateInstance(path_, security_.get(), true);
    if (first == INVALID_HANDLE_VALUE) return false;
    claimed_ = std::make_shared<PipeHandle>(context_);
    std::error_code error;
    claimed_->assign(first, error);
    if (error) CloseHandle(first);
    return !error;
  }

  const Endpoint& bound() const override { return bound_; }

  void AcceptEach(ContextPicker pick, AcceptHandler done) override {
    pick_ = std::move(pick);
    done_ = std::move(done);
    WaitOn(std::move(claimed_));
    for (int i = 1; i < kWaitingInstances; ++i) WaitOnNew();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    pause_.cancel();
    claimed_.reset();
    // Their pending connects end with an error, on their own threads.
    for (const std::shared_ptr<PipeHandle>& waiting : waiting_) {
      asio::post(waiting->get_executor(), [waiting] {
        std::error_code ignored;
        waiting->close(ignored);
      });
    }
    waiting_.clear();
  }

 private:
  void WaitOnNew() {
    if (closed_) return;
    asio::io_context& context = pick_();
    HANDLE instance = CreateInstance(path_, security_.get(), false);
    auto handle = std::make_shared<PipeHandle>(context);
    std::error_code error;
    if (instance != INVALID_HANDLE_VALUE) handle->assign(instance, error);
    if (instance == INVALID_HANDLE_VALUE || error) {
      if (instance != INVALID_HANDLE_VALUE) CloseHandle(instance);
      return PauseThenWait();  // out of resources: try again soon
    }
    WaitOn(std::move(handle));
  }

  void PauseThenWait() {
    auto self = std::static_pointer_cast<PipeListener>(shared_from_this());
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([self](const std::error_code& cancelled) {
      if (!cancelled) self->WaitOnNew();
    });
  }

  // On the listener's thread: waits for a client on the instance.
  void WaitOn(std::shared_ptr<PipeHandle> handle) {
    if (handle == nullptr || closed_) return;
    waiting_.insert(handle);
    auto self = std::static_pointer_cast<PipeListener>(shared_from_this());
    asio::post(handle->get_executor(), [self, handle] {
      asio::windows::overlapped_ptr pending(
          handle->get_executor(), [self, handle](const std::error_code& error, size_t) {
            asio::post(self->context_, [self, handle, error] { self->Connected(handle, error); });
          });
      const BOOL ok = ConnectNamedPipe(handle->native_handle(), pending.get());
      const DWORD last = GetLastError();
      if (!ok && last == ERROR_IO_PENDING) {
        pending.release();  // completes through the I/O context
        return;
      }
      // Connected before we asked, or failed at once.
      const bool connected = ok || last == ERROR_PIPE_CONNECTED;
      pending.complete(connected ? std::error_code()
                                 : std::error_code(static_cast<int>(last), std::system_category()),
                       0);
    });
  }

  // On the listener's thread again.
  void Connected(const std::shared_ptr<PipeHandle>& handle, const std::error_code& error) {
    waiting_.erase(handle);
    if (closed_) {
      if (done_ != nullptr && waiting_.empty()) done_(nullptr, {});
      return asio::post(handle->get_executor(), [handle] {
        std::error_code ignored;
        handle->close(ignored);
      });
    }
    WaitOnNew();        // the next client's instance
    if (error) return;  // a client that went at once: its instance is dropped
    const std::optional<PeerIdentity> peer = PipePeer(handle->native_handle());
    if (!peer) return;  // closed as its last holder goes
    done_(std::make_unique<AsioStream<PipeHandle>>(std::move(*handle)), *peer);
  }

  asio::io_context& context_;
  asio::steady_timer pause_;
  Endpoint bound_;
  std::wstring path_;
  LocalMemory security_;
  std::shared_ptr<PipeHandle> claimed_;
  std::set<std::shared_ptr<PipeHandle>> waiting_;
  ContextPicker pick_;
  AcceptHandler done_;
  bool closed_ = false;
};

std::unique_ptr<Stream> TcpStream(Tcp::socket socket) {
  return std::make_unique<AsioStream<Tcp::socket>>(std::move(socket));
}

std::shared_ptr<Listener> OpenPipe(asio::io_context& context, const Endpoint& endpoint) {
  LocalMemory security = PipeSecurity();
  if (security == nullptr) return nullptr;
  auto listener = std::make_shared<PipeListener>(context, endpoint, std::move(security));
  if (!listener->Claim()) return nullptr;  // another service has the name
  return listener;
}

// The caller's thread waits for a free instance (bounded): the one place
// the library blocks on a pipe, and only where a connect was asked for.
void ConnectPipe(asio::io_context& context, const Endpoint& endpoint, int timeout_ms,
                 ConnectHandler done) {
  const std::wstring path = PipePath(endpoint.path);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Identification only: the service may learn who we are, never act as us.
    HANDLE pipe = CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      auto handle = std::make_shared<PipeHandle>(context);
      std::error_code error;
      handle->assign(pipe, error);
      if (error) CloseHandle(pipe);
      return asio::post(context, [handle, error, done = std::move(done)] {
        done(error ? nullptr : std::make_unique<AsioStream<PipeHandle>>(std::move(*handle)));
      });
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (GetLastError() != ERROR_PIPE_BUSY || left.count() <= 0) break;
    WaitNamedPipeW(path.c_str(), static_cast<DWORD>(left.count()));
  }
  asio::post(context, [done = std::move(done)] { done(nullptr); });
}

}  // namespace

void PrepareTcpAcceptor(Tcp::acceptor& acceptor, std::error_code& error) {
  // Windows lets a second socket take a port bound with SO_REUSEADDR, and
  // with it the next clients and their tokens; this one nobody else may take.
  const BOOL exclusive = TRUE;
  if (setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    error = std::error_code(WSAGetLastError(), std::system_category());
  }
}

std::shared_ptr<Listener> OpenListener(asio::io_context& context, const Endpoint& endpoint,
                                       std::optional<uint32_t>) {
  switch (endpoint.kind) {
    case Endpoint::Kind::kPipe:
      return OpenPipe(context, endpoint);
    case Endpoint::Kind::kTcp:
      return OpenTcpListener(context, endpoint, TcpStream);
    default:
      return nullptr;  // no Unix sockets here
  }
}

void AsyncConnect(asio::io_context& context, const Endpoint& endpoint, int timeout_ms,
                  ConnectHandler done) {
  switch (endpoint.kind) {
    case Endpoint::Kind::kPipe:
      return ConnectPipe(context, endpoint, timeout_ms, std::move(done));
    case Endpoint::Kind::kTcp:
      return ConnectTcp(context, endpoint, timeout_ms, TcpStream, std::move(done));
    default:
      return asio::post(context, [done = std::move(done)] { done(nullptr); });
  }
}

bool TearDownAtUnload() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&TearDownAtUnload), &self);
  return false;
}

// Windows has no socket group: the pipe's descriptor names whom it admits.
std::optional<uint32_t> GroupId(const char*) { return std::nullopt; }

std::optional<std::string> ReadTokenFile(const char* path) {
  if (path == nullptr || *path == '\0') return std::nullopt;
  // No link followed: a reparse point is opened as itself, and refused.
  Handle file(CreateFileA(path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return std::nullopt;
  }
  if (!TokenFileIsPrivate(file.get())) return std::nullopt;
  char buffer[kMaxTokenFile];
  DWORD length = 0;
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(file.get(), buffer + length, sizeof buffer - length, &count, nullptr)) {
      return std::nullopt;
    }
    if (count == 0) break;
    length += count;
    if (length == sizeof buffer) return std::nullopt;  // longer than any token
  }
  return TokenFromFileBytes({buffer, length});
}

}  // namespace tromvel
