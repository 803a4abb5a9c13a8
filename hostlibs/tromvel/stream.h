// A connected byte stream as the connection drives it: a Unix or TCP socket,
// or a Windows named pipe. Every operation is started and completed on the
// I/O thread; the stream never blocks.
#ifndef VORNU_HOSTLIBS_TROMVEL_STREAM_H_
#define VORNU_HOSTLIBS_TROMVEL_STREAM_H_

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace tromvel {

// Who the other side is, as the transport established it.
struct PeerIdentity {
  // Root or the service's own user, or a TCP peer that showed the token:
  // every procedure is open to it.
  bool privileged = false;
  bool has_user = false;  // uid and groups below are known (Unix socket)
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // supplementary groups
};

using IoHandler = std::function<void(const std::error_code&, size_t)>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what has arrived, at least one byte.
  virtual void AsyncReadSome(asio::mutable_buffer buffer, IoHandler done) = 0;
  // Any thread, while no AsyncWrite is pending: writes what the stream
  // takes now without waiting. The count written (0 when it would wait), or
  // nullopt when this stream cannot (then AsyncWrite reports any failure).
  virtual std::optional<size_t> WriteNow(std::span<const asio::const_buffer> buffers) {
    (void)buffers;
    return std::nullopt;
  }
  // Writes every byte of the buffers.
  virtual void AsyncWrite(const std::vector<asio::const_buffer>& buffers, IoHandler done) = 0;
  // Cancels what is pending (handlers see an error) and closes.
  virtual void Close() = 0;
  // The I/O context (thread) that drives it.
  virtual asio::io_context& context() = 0;
};

// A stream over any Asio stream object (sockets, stream handles).
template <typename Native>
class AsioStream : public Stream {
 public:
  explicit AsioStream(Native native) : native_(std::move(native)) {}
  void AsyncReadSome(asio::mutable_buffer buffer, IoHandler done) override {
    native_.async_read_some(buffer, std::move(done));
  }
  void AsyncWrite(const std::vector<asio::const_buffer>& buffers, IoHandler done) override {
    asio::async_write(native_, buffers, std::move(done));
  }
  void Close() override {
    std::error_code ignored;
    native_.close(ignored);
  }
  asio::io_context& context() override {
    return static_cast<asio::io_context&>(native_.get_executor().context());
  }

 protected:
  Native native_;
};

}  // namespace tromvel

#endif  // VORNU_HOSTLIBS_TROMVEL_STREAM_H_
