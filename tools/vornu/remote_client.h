// A connection to a running service and the calls made over it.
#ifndef VORNU_TOOLS_VORNU_REMOTE_CLIENT_H_
#define VORNU_TOOLS_VORNU_REMOTE_CLIENT_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostlib_api.h"
#include "vornu_ext.h"

namespace vornu::cli {

class RemoteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One parameter: the bytes of a value.
using Bytes = std::string;

template <typename T>
Bytes BytesOf(const T& value) {
  return Bytes(reinterpret_cast<const char*>(&value), sizeof value);
}
// A path as the 256-byte zero-filled block the procedures take.
Bytes PathBlock(const std::string& gbk);

struct Reply {
  std::vector<Bytes> values;

  int32_t Int(size_t index) const;
  std::string Text(size_t index) const;
  template <typename Record>
  Record As(size_t index) const {
    if (index >= values.size() || values[index].size() != sizeof(Record)) {
      throw RemoteError("the service sent a malformed reply");
    }
    Record record;
    std::memcpy(&record, values[index].data(), sizeof record);
    return record;
  }
};

class RemoteClient {
 public:
  // Connects to endpoint ("unix:PATH", "tcp:PORT", ...). Throws RemoteError.
  RemoteClient(const std::string& endpoint, const std::string& token_file);
  ~RemoteClient();
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  // Calls a procedure; throws RemoteError when the call fails on the way or
  // the handler refused its parameters.
  Reply Call(const char* procedure, const std::vector<Bytes>& params = {});

  // Receives every message of the service (GBK) on a library thread until
  // the client goes.
  void Subscribe(std::function<void(const std::string&)> on_message);
  // Receives every event of the service on a library thread until the
  // client goes.
  void SubscribeEvents(std::function<void(const VornuxEvent&)> on_event);
  // Stops both deliveries here; returns once no delivery runs.
  void Unsubscribe();

 private:
  tromvel_peer peer_ = nullptr;
  bool subscribed_ = false;
  bool events_subscribed_ = false;
};

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_REMOTE_CLIENT_H_
