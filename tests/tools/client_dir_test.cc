// Where a client looks for its service without --dir, with real sockets and
// a real configuration file in a fresh directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "client_dir.h"
#include "work_dir.h"

namespace vornu::cli {
namespace {

namespace fs = std::filesystem;

// A listening Unix socket at dir/data/vornu.sock while it lives.
class SocketAt {
 public:
  explicit SocketAt(const fs::path& dir) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    fs::create_directories(dir / "data");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir / "data" / "vornu.sock").string();
    // The zeroed address and the limit of one byte less than sun_path keep the path terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  }
  // Closing does not remove the socket file: once its block ends, `here` leaves data/vornu.sock
  // behind, and the later checks must outrank it.
  ~SocketAt() { close(fd_); }

 private:
  int fd_;
};

// Goes from the weakest source to the strongest. The earlier ones stay in place as the next is
// added, so every new answer also proves the order.
TEST(ClientDir, EnvironmentThenConfigurationThenASocketHereThenThePackagedService) {
  vornu_test::WorkDir work(false);
  const fs::path packaged = work.path() / "packaged";
  const std::string config = (work.path() / "vornu.ini").string();
  EXPECT_EQ(ClientDir(nullptr, config, packaged.string()), ".") << "nothing anywhere";
  const SocketAt service(packaged);
  EXPECT_EQ(ClientDir(nullptr, config, packaged.string()), packaged.string());
  EXPECT_EQ(ClientDir("", config, packaged.string()), packaged.string()) << "empty is unset";
  {
    // The working directory is work.path(), so this socket is the one at "."; it wins over the
    // packaged service.
    const SocketAt here(work.path());
    EXPECT_EQ(ClientDir(nullptr, config, packaged.string()), ".");
  }
  // The dir key counts from its [client] section, with another section before it.
  std::ofstream(config) << "[vornu]\nlog=1\n[client]\ndir=/srv/vornu\n";
  EXPECT_EQ(ClientDir(nullptr, config, packaged.string()), "/srv/vornu");
  EXPECT_EQ(ClientDir("/elsewhere", config, packaged.string()), "/elsewhere");
}

}  // namespace
}  // namespace vornu::cli
