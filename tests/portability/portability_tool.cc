// Writes a rule file and an archive with one build of the module, and reads
// them back with another: `write DIR` then `read DIR`, each run in DIR. The
// texts are GBK and the tree holds a Chinese name, so the bytes on disk and
// in the archive must mean the same on both platforms.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kelpra.h"
#include "vornu.h"

namespace {

namespace fs = std::filesystem;

// "子目录" and the descriptions, in UTF-8 for the file system and GBK for the module.
const char kSubUtf8[] = "\xE5\xAD\x90\xE7\x9B\xAE\xE5\xBD\x95";
const char kClearDesc[] = "\xC7\xE5\xC0\xED";   // 清理
const char kBackupDesc[] = "\xC8\xD5\xD6\xBE";  // 日志
// The write time given to src/a.txt, which the restore on the other side
// must give back (to the second: a header keeps milliseconds).
const std::chrono::sys_seconds kWritten = std::chrono::sys_days{std::chrono::year{2024} / 3 / 7} +
                                          std::chrono::hours{3} + std::chrono::seconds{5};

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  if (!ok) ++failures;
}

std::string Gbk(const fs::path& path) {
  char out[512];
  return sys_Utf8ToGbk(path.string().c_str(), out, sizeof out) < 0 ? std::string() : out;
}

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WaitIdle() {
  for (int i = 0; i < 2000 && vornu_is_run() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Write(const fs::path& dir) {
  const fs::path src = dir / "src";
  fs::create_directories(src / fs::u8path(kSubUtf8));
  fs::create_directories(dir / "data");
  std::ofstream(src / "a.txt", std::ios::binary) << "alpha";
  fs::last_write_time(src / "a.txt", std::chrono::file_clock::from_sys(kWritten));
  std::ofstream(src / fs::u8path(kSubUtf8) / "b.bin", std::ios::binary) << std::string("\0\1\2", 3);

  Check(vornu_init() == VORNU_OK, "init");
  ClearRule clear{};
  clear.enable = 1;
  clear.keep_days = 30;
  clear.schedule.time = 230;
  Put(clear.desc, kClearDesc);
  Put(clear.path, Gbk(src));
  Put(clear.ext, ".log,.tmp");
  Check(vornu_add_clear(&clear) == VORNU_OK, "add cleanup rule");
  BackupRule backup{};
  backup.enable = 1;
  backup.keep_days = 7;
  backup.schedule.interval = 15;
  Put(backup.desc, kBackupDesc);
  Put(backup.source, Gbk(src));
  Put(backup.target, Gbk(dir));
  Check(vornu_add_backup(&backup) == VORNU_OK, "add backup rule");
  Check(vornu_backup(Gbk(src).c_str(), Gbk(dir / "portable.bkp").c_str()) == VORNU_OK, "backup");
  WaitIdle();
  Check(vornu_deinit() == VORNU_OK, "deinit writes the rule file");
  Check(fs::file_size(dir / "data" / "vornu.dat") == 12 + 440 + 564, "rule file size");
  Check(fs::exists(dir / "portable.bkp"), "archive written");
}

void ReadBack(const fs::path& dir) {
  Check(vornu_init() == VORNU_OK, "init");
  ClearRule clear{};
  BackupRule backup{};
  Check(vornu_get_clear_list(nullptr) == 1 && vornu_get_clear_list(&clear) == 1,
        "one cleanup rule");
  Check(vornu_get_backup_list(nullptr) == 1 && vornu_get_backup_list(&backup) == 1,
        "one backup rule");
  Check(clear.id == 1 && clear.enable == 1 && clear.keep_days == 30 && clear.schedule.time == 230,
        "cleanup rule numbers");
  Check(std::strcmp(clear.desc, kClearDesc) == 0 && std::strcmp(clear.ext, ".log,.tmp") == 0,
        "cleanup rule GBK texts");
  Check(backup.id == 2 && backup.keep_days == 7 && backup.schedule.interval == 15 &&
            std::strcmp(backup.desc, kBackupDesc) == 0,
        "backup rule");

  const fs::path restored = dir / "restored";
  fs::create_directories(restored);
  Check(vornu_restore(Gbk(dir / "portable.bkp").c_str(), Gbk(restored).c_str()) == VORNU_OK,
        "restore");
  WaitIdle();
  Check(Read(restored / "src" / "a.txt") == "alpha", "restored src/a.txt");
  const auto written =
      std::chrono::file_clock::to_sys(fs::last_write_time(restored / "src" / "a.txt"));
  Check(std::chrono::floor<std::chrono::seconds>(written) == kWritten,
        "restored src/a.txt with its write time");
  Check(Read(restored / "src" / fs::u8path(kSubUtf8) / "b.bin") == std::string("\0\1\2", 3),
        "restored the file below the Chinese-named directory");
  Check(vornu_deinit() == VORNU_OK, "deinit");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "write") != 0 && std::strcmp(argv[1], "read") != 0)) {
    std::fprintf(stderr, "usage: %s write|read DIR\n", argv[0]);
    return 2;
  }
  try {
    const fs::path dir = fs::absolute(fs::u8path(argv[2]));
    fs::current_path(dir);
    if (std::strcmp(argv[1], "write") == 0) {
      Write(dir);
    } else {
      ReadBack(dir);
    }
  } catch (const std::exception& error) {
    std::printf("FAILED: %s\n", error.what());
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
