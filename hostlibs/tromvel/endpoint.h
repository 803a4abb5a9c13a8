// Endpoint texts: "unix:PATH", "pipe:NAME" (the Windows named pipe
// \\.\pipe\vornu-NAME), "tcp:PORT" (loopback) or "tcp:HOST:PORT".
#ifndef VORNU_HOSTLIBS_TROMVEL_ENDPOINT_H_
#define VORNU_HOSTLIBS_TROMVEL_ENDPOINT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tromvel {

// The platform's default ("unix:data/vornu.sock" on POSIX, "pipe:default"
// on Windows), defined in the platform's listener file.
extern const char kDefaultEndpoint[];
// The longest pipe name; its letters are A-Z a-z 0-9 . _ -
inline constexpr size_t kMaxPipeName = 200;

struct Endpoint {
  enum class Kind { kUnix, kTcp, kPipe };
  Kind kind = Kind::kUnix;
  std::string path;  // unix: the socket file; pipe: the name after "pipe:"
  std::string host;  // tcp: a numeric address, without brackets
  uint16_t port = 0;

  std::string Text() const;
};

// Null or "" gives the default endpoint; nullopt for a text that names none.
std::optional<Endpoint> ParseEndpoint(const char* text);

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_ENDPOINT_H_
