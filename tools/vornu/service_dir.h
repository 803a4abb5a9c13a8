// The working directory of a service: data/ (rule file, control socket),
// log/ (trace log), and the lock that keeps a second service out.
#ifndef VORNU_TOOLS_VORNU_SERVICE_DIR_H_
#define VORNU_TOOLS_VORNU_SERVICE_DIR_H_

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
  int lock_fd_ = -1;
};

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_SERVICE_DIR_H_
