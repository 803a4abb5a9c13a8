#include "small_tmpfs.h"

namespace vornu_test {

// Windows has no tmpfs to mount: every free-space case skips, saying so.
SmallTmpfs::SmallTmpfs(const std::filesystem::path& dir, const std::string&)
    : dir_(dir), why_not_("no tmpfs on Windows") {}

SmallTmpfs::~SmallTmpfs() = default;

}  // namespace vornu_test
