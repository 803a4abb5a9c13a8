// A real small file system for free-space and full-disk cases: a tmpfs of
// the given size mounted on a fresh directory for one test (root only).
#ifndef VORNU_TESTS_SUPPORT_SMALL_TMPFS_H_
#define VORNU_TESTS_SUPPORT_SMALL_TMPFS_H_

#include <filesystem>
#include <string>

namespace vornu_test {

class SmallTmpfs {
 public:
  // size as mount(8) takes it: "1m", "4m".
  SmallTmpfs(const std::filesystem::path& dir, const std::string& size);
  ~SmallTmpfs();
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted, for GTEST_SKIP.
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace vornu_test

#endif  // VORNU_TESTS_SUPPORT_SMALL_TMPFS_H_
