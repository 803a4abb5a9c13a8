// Endpoint texts: "unix:PATH", "tcp:PORT" (loopback) or "tcp:HOST:PORT".
#ifndef VORNU_HOSTLIBS_TROMVEL_ENDPOINT_H_
#define VORNU_HOSTLIBS_TROMVEL_ENDPOINT_H_

#include <cstdint>
#include <optional>
#include <string>

namespace tromvel {

inline constexpr char kDefaultEndpoint[] = "unix:data/vornu.sock";

struct Endpoint {
  enum class Kind { kUnix, kTcp };
  Kind kind = Kind::kUnix;
  std::string path;  // unix
  std::string host;  // tcp: a numeric address, without brackets
  uint16_t port = 0;

  std::string Text() const;
};

// Null or "" gives the default endpoint; nullopt for a text that names none.
std::optional<Endpoint> ParseEndpoint(const char* text);

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_ENDPOINT_H_
