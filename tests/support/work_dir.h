// A fresh temporary working directory for one test: created and entered on
// construction, left and removed on destruction.
#ifndef VORNU_TESTS_SUPPORT_WORK_DIR_H_
#define VORNU_TESTS_SUPPORT_WORK_DIR_H_

#include <filesystem>
#include <string>

namespace vornu_test {

class WorkDir {
 public:
  // with_host_dirs: also create data/ and log/, as a host service does.
  explicit WorkDir(bool with_host_dirs = true);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Absolute path of a name below the directory, as a native string.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

// Whole content of a file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& file);
// Writes bytes to a file, replacing it.
void WriteFileBytes(const std::filesystem::path& file, const std::string& bytes);

}  // namespace vornu_test

#endif  // VORNU_TESTS_SUPPORT_WORK_DIR_H_
