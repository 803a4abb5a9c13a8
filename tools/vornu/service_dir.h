// The working directory of a service: data/ (rule file, control socket),
// log/ (trace log), and the lock that keeps a second service out. One file
// per platform: service_dir_posix.cc (flock), service_dir_windows.cc
// (LockFileEx).
#ifndef VORNU_TOOLS_VORNU_SERVICE_DIR_H_
#define VORNU_TOOLS_VORNU_SERVICE_DIR_H_

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vornu::cli {

class ServiceDirError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Holds data/vornu.lock locked for as long as it lives. Throws
// ServiceDirError when the directory cannot be prepared or another service
// holds the lock.
class ServiceDir {
 public:
  explicit ServiceDir(const std::filesystem::path& dir);
  ~ServiceDir();
  ServiceDir(const ServiceDir&) = delete;
  ServiceDir& operator=(const ServiceDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  intptr_t lock_ = -1;  // the platform's handle of the locked file
};

// Where the clients of a service in dir reach it when told no endpoint:
// unix:DIR/data/vornu.sock on POSIX; on Windows the named pipe
// \\.\pipe\vornu-<hash of DIR> (pipe names are global, so the name stands
// for the directory).
std::string DefaultEndpoint(const std::filesystem::path& dir);
// What a service listens on when told no endpoint, its current directory
// being dir: the same place (on POSIX by a relative path, which keeps a deep
// directory within a socket path's length).
std::string DefaultListenEndpoint(const std::filesystem::path& dir);

// The endpoints a user may name here, and the default, for the help.
std::string EndpointHelp();

// Whether a service seems to run in dir: its socket is there (POSIX), its
// lock is held (Windows).
bool ServiceRunsIn(const std::filesystem::path& dir);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_SERVICE_DIR_H_
