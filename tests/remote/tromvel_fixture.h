// The service of test procedures in a child process and this process as
// its client, for the tests of libtromvel.
#ifndef VORNU_TESTS_REMOTE_TROMVEL_FIXTURE_H_
#define VORNU_TESTS_REMOTE_TROMVEL_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "remote_support.h"
#include "work_dir.h"

namespace vornu_test {

class TromvelTest : public ::testing::Test {
 protected:
  // Starts the service; returns the endpoint it serves, or "" on failure.
  std::string StartService(const std::string& endpoint = TestEndpoint(),
                           const std::string& token_file = "") {
    std::vector<std::string> argv = {TEST_SERVICE, TROMVEL_LIBRARY, endpoint};
    if (!token_file.empty()) argv.push_back(token_file);
    service_ = std::make_unique<ChildProcess>(argv);
    const std::optional<std::string> line = service_->ReadLine();
    if (!line || line->rfind("ready ", 0) != 0) {
      last_line_ = line.value_or("");
      return "";
    }
    return line->substr(6);
  }

  tromvel_peer Connect(const std::string& endpoint, const char* token_file = nullptr) {
    return tromvel_.connect(endpoint.c_str(), token_file);
  }

  void TearDown() override {
    if (service_) {
      EXPECT_EQ(service_->Finish(), 0);
    }
  }

  WorkDir work_;
  Tromvel tromvel_;
  std::unique_ptr<ChildProcess> service_;
  std::string last_line_;
};

}  // namespace vornu_test

#endif  // VORNU_TESTS_REMOTE_TROMVEL_FIXTURE_H_
