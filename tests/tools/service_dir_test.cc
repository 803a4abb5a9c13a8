// A service's directory: prepared on start, and held against a second one.
#include "service_dir.h"

#include <gtest/gtest.h>

#include "work_dir.h"

namespace vornu::cli {
namespace {

// Opens a ServiceDir on a new path, then a second one on the same path: the first must create data
// and log, the second must throw while the first is alive, and once the first is destroyed the
// path can be taken again.
TEST(ServiceDir, CreatesItsFoldersAndRefusesASecondService) {
  vornu_test::WorkDir work(false);
  {
    ServiceDir first(work.path() / "svc");
    EXPECT_TRUE(std::filesystem::is_directory(work.path() / "svc" / "data"));
    EXPECT_TRUE(std::filesystem::is_directory(work.path() / "svc" / "log"));
    try {
      ServiceDir second(work.path() / "svc");
      ADD_FAILURE() << "a second service took the directory";
    } catch (const ServiceDirError& error) {
      EXPECT_NE(std::string(error.what()).find("already runs"), std::string::npos) << error.what();
    }
  }
  EXPECT_NO_THROW(ServiceDir again(work.path() / "svc")) << "the lock goes with its holder";
}

}  // namespace
}  // namespace vornu::cli
