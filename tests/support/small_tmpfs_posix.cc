/*
 * Mounts a tmpfs when the process is root and detaches it at the end; otherwise it leaves a reason
 * to skip with.
 */
#include "small_tmpfs.h"

#include <sys/mount.h>
#include <unistd.h>

namespace vornu_test {

SmallTmpfs::SmallTmpfs(const std::filesystem::path& dir, const std::string& size) : dir_(dir) {
  if (geteuid() != 0) {
    why_not_ = "mounting a tmpfs needs root";
    return;
  }
  std::filesystem::create_directories(dir_);
  const std::string options = "size=" + size;
  mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!mounted_) why_not_ = "no tmpfs";
}

SmallTmpfs::~SmallTmpfs() {
  // MNT_DETACH works even while a file below is still open, where a plain unmount would report it
  // busy.
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace vornu_test
