#include "endpoint.h"

#include <charconv>
#include <string_view>

namespace tromvel {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kTcpPrefix = "tcp:";
constexpr std::string_view kPipePrefix = "pipe:";
constexpr char kLoopback[] = "127.0.0.1";

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars takes no sign or leading space and reports overflow; stop != end refuses trailing
  // characters, as in "80x". Port 0 passes.
  if (text.empty() || error != std::errc() || stop != end || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<Endpoint> ParseTcp(std::string_view rest) {
  Endpoint endpoint;
  endpoint.kind = Endpoint::Kind::kTcp;
  // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and "8080"; without a
  // colon the whole text is the port.
  const size_t colon = rest.rfind(':');
  std::string_view port_text = rest;
  if (colon == std::string_view::npos) {
    endpoint.host = kLoopback;
  } else {
    std::string_view host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    // Refuses ":8080" and "[]:8080"; only a text with no colon gets the loopback default.
    if (host.empty()) return std::nullopt;
    endpoint.host = std::string(host);
  }
  const std::optional<uint16_t> port = ParsePort(port_text);
  if (!port) return std::nullopt;
  endpoint.port = *port;
  return endpoint;
}

// Pipe names stay plain: no separator, nothing a shell or a path would read
// otherwise.
bool PipeNameIsPlain(std::string_view name) {
  if (name.empty() || name.size() > kMaxPipeName) return false;
  for (const char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::string Endpoint::Text() const {
  if (kind == Kind::kUnix) return std::string(kUnixPrefix) + path;
  if (kind == Kind::kPipe) return std::string(kPipePrefix) + path;
  // Only an IPv6 address contains a colon; the brackets ParseTcp stripped go back on, keeping the
  // port separable.
  const bool v6 = host.find(':') != std::string::npos;
  return std::string(kTcpPrefix) + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<Endpoint> ParseEndpoint(const char* text) {
  const std::string_view view = (text == nullptr || *text == '\0') ? kDefaultEndpoint : text;
  if (view.starts_with(kUnixPrefix)) {
    // kind is left at its default, kUnix.
    Endpoint endpoint;
    endpoint.path = std::string(view.substr(kUnixPrefix.size()));
    if (endpoint.path.empty()) return std::nullopt;
    return endpoint;
  }
  if (view.starts_with(kPipePrefix)) {
    Endpoint endpoint;
    endpoint.kind = Endpoint::Kind::kPipe;
    endpoint.path = std::string(view.substr(kPipePrefix.size()));
    if (!PipeNameIsPlain(endpoint.path)) return std::nullopt;
    return endpoint;
  }
  if (view.starts_with(kTcpPrefix)) return ParseTcp(view.substr(kTcpPrefix.size()));
  return std::nullopt;
}

}  // namespace tromvel
