/*
 * Drives the real command for the tests: Child forks and executes it with its output in files, and
 * CommandTest builds on that for clients that run to their end and for one service in the
 * background. The tests learn what a process said by reading those files again, so waiting for a
 * text means polling a file under a deadline. A Child owns its process until Wait has reaped it.
 * SetUp fixes the locale, which the processes inherit, and TearDown stops the service before its
 * directory goes.
 */
#include "command_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace vornu_test {

namespace fs = std::filesystem;

Child::Child(const std::vector<std::string>& args, const fs::path& out_file,
             const fs::path& err_file)
    : out_file_(out_file) {
  // execv does no PATH search, so the first argument must be a path. The casts are for its
  // signature; the strings stay as they are.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // With /dev/null as input, a command that reads gets the end of file instead of waiting at a
    // terminal.
    const int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(err, 2);
    dup2(in, 0);
    execv(argv[0], argv.data());
    // _exit, not exit: the child must not run the test program's exit handlers or flush its copied
    // buffers. 127 is what a shell gives for a command it cannot start.
    _exit(127);
  }
}

Child::~Child() {
  // pid_ is -1 once Wait has reaped the child, so a number the system may have given to another
  // process is not signalled.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Child::Signal(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

int Child::Wait(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (pid_ > 0) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      // A death by signal is reported as a shell does it: SIGTERM, 15, gives 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > until) {
      // Killed and reaped here, so that neither a running process nor a zombie outlasts the
      // deadline.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string Child::Out() const { return ReadFileBytes(out_file_); }

void CommandTest::SetUp() {
  // Messages as the module writes them, unless a test asks for English.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("LANG", "zh_CN.UTF-8", 1);
  work_ = std::make_unique<WorkDir>(false);
  fs::create_directory(work_->path() / "svc");
}

void CommandTest::TearDown() {
  if (service_) StopService();
  work_.reset();
}

CommandResult CommandTest::Vornu(std::vector<std::string> args, bool with_dir) {
  args.insert(args.begin(), VORNU_COMMAND);
  if (with_dir) {
    args.push_back("--dir");
    args.push_back(ServiceDir());
  }
  // Each run has its own pair of files, out-1 and err-1, then out-2 and err-2.
  const int run = ++runs_;
  const fs::path out = work_->path() / ("out-" + std::to_string(run));
  const fs::path err = work_->path() / ("err-" + std::to_string(run));
  CommandResult result;
  {
    Child child(args, out, err);
    result.exit_code = child.Wait(std::chrono::milliseconds(30000));
  }
  result.out = ReadFileBytes(out);
  result.err = ReadFileBytes(err);
  return result;
}

void CommandTest::StartService(const std::vector<std::string>& extra) {
  fs::remove(work_->path() / "service.out");  // a restart must not read the last start's words
  std::vector<std::string> args = {VORNU_COMMAND, "serve", "--dir", ServiceDir()};
  args.insert(args.end(), extra.begin(), extra.end());
  service_ =
      std::make_unique<Child>(args, work_->path() / "service.out", work_->path() / "service.err");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    // A deadline of zero makes ServiceSaid look once, so this loop keeps the 15 seconds itself.
    if (ServiceSaid("listening on", std::chrono::milliseconds(0))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  FAIL() << "the service did not start: " << ReadFileBytes(work_->path() / "service.err");
}

int CommandTest::StopService() {
  // Needs a started service. service_ is reset below, so TearDown does not stop it a second time.
  service_->Signal(SIGTERM);
  const int code = service_->Wait(std::chrono::milliseconds(15000));
  service_.reset();
  return code;
}

bool CommandTest::ServiceSaid(const std::string& text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The text is looked for before the clock, so even a zero deadline reads the file once.
  do {
    if (ReadFileBytes(work_->path() / "service.out").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void AgeFile(const fs::path& file, int days) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

}  // namespace vornu_test
