/*
 * Makes a directory with a random name, enters it, and on destruction goes back and deletes it;
 * two helpers read and write whole files as bytes.
 */
#include "work_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace vornu_test {

namespace fs = std::filesystem;

WorkDir::WorkDir(bool with_host_dirs) : previous_(fs::current_path()) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  // create_directory is false for a name already taken, so another is drawn, up to 100 times.
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("vornu-test-" + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("cannot create a temporary directory");
  fs::current_path(path_);
  if (with_host_dirs) {
    fs::create_directory(path_ / "data");
    fs::create_directory(path_ / "log");
  }
}

WorkDir::~WorkDir() {
  std::error_code error;
  // Leave first, then delete: the working directory must not be the one removed. The error_code
  // forms keep the destructor from throwing.
  fs::current_path(previous_, error);
  fs::remove_all(path_, error);
}

std::string ReadFileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFileBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vornu_test
