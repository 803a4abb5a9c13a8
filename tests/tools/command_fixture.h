// Runs the built `vornu` command as a user would: a service in a fresh
// directory, and client commands against it.
#ifndef VORNU_TESTS_TOOLS_COMMAND_FIXTURE_H_
#define VORNU_TESTS_TOOLS_COMMAND_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "work_dir.h"

namespace vornu_test {

struct CommandResult {
  int exit_code = -1;  // -1: killed at its deadline
  std::string out;
  std::string err;
};

// A child process whose output goes to files in the work directory.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::filesystem::path& out_file,
        const std::filesystem::path& err_file);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Signal(int signal_number);
  // The exit code, or -1 when it has not ended within the deadline (it is
  // then killed).
  int Wait(std::chrono::milliseconds deadline);
  std::string Out() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_file_;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `vornu ARGS... --dir SERVICE_DIR` to its end (30 s at most).
  CommandResult Vornu(std::vector<std::string> args, bool with_dir = true);
  // Starts `vornu serve` in the service directory (with extra flags) and
  // waits until it answers.
  void StartService(const std::vector<std::string>& extra = {});
  // SIGTERM, then the exit code.
  int StopService();
  // Waits until the service's output holds `text` (UTF-8).
  bool ServiceSaid(const std::string& text,
                   std::chrono::milliseconds deadline = std::chrono::milliseconds(15000));

  std::string ServiceDir() const { return (work_->path() / "svc").string(); }
  std::string Path(const std::string& name) const { return (work_->path() / name).string(); }

  std::unique_ptr<WorkDir> work_;
  std::unique_ptr<Child> service_;
  int runs_ = 0;
};

// Sets a file's modification time to `days` days ago.
void AgeFile(const std::filesystem::path& file, int days);

}  // namespace vornu_test

#endif  // VORNU_TESTS_TOOLS_COMMAND_FIXTURE_H_
