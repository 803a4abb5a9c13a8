// Helpers of the archive tests: on-demand jobs run and waited for, trees
// compared, and archives read and crafted byte by byte from the documented
// format, without the module's code.
#ifndef VORNU_TESTS_MODULE_ARCHIVE_FIXTURE_H_
#define VORNU_TESTS_MODULE_ARCHIVE_FIXTURE_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "task_fixture.h"

namespace vornu_test {

// CRC-32 (IEEE 802.3, reflected, init and final xor 0xFFFFFFFF).
inline uint32_t Crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The additions in the last 48 bytes of the path field (tag "VXE1").
struct Extras {
  uint32_t flags = 0;  // 1 mode/owner/group, 2 time, 4 checksum
  uint32_t mode = 0;
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t nanoseconds = 0;
  int64_t seconds = 0;
  uint64_t checksum = 0;
};

inline uint64_t Xxh64(const std::string& bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

struct ArchiveEntry {
  std::string path;  // as stored (GBK, backslashes)
  uint32_t kind = 0;
  std::string data;  // files only
  uint32_t crc = 0;  // as stored
  bool bad_crc_override = false;
  std::optional<Extras> extras;  // written when set; read when tagged and checked
};

inline void PutU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
inline uint32_t GetU32(const std::string& in, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}
inline uint64_t GetU64(const std::string& in, size_t at) {
  return GetU32(in, at) | (uint64_t{GetU32(in, at + 4)} << 32);
}

// The 48 bytes at offset 208 of the path field.
inline std::string ExtrasBytes(const Extras& extras) {
  std::string out = "VXE1";
  PutU32(out, extras.flags);
  PutU32(out, extras.mode);
  PutU32(out, extras.owner);
  PutU32(out, extras.group);
  PutU32(out, extras.nanoseconds);
  PutU32(out, static_cast<uint32_t>(extras.seconds));
  PutU32(out, static_cast<uint32_t>(static_cast<uint64_t>(extras.seconds) >> 32));
  PutU32(out, static_cast<uint32_t>(extras.checksum));
  PutU32(out, static_cast<uint32_t>(extras.checksum >> 32));
  PutU32(out, 0);
  PutU32(out, Crc32(out));
  return out;
}

inline std::optional<Extras> ParseExtras(const std::string& field) {
  if (strnlen(field.c_str(), 256) > 207) return std::nullopt;
  const std::string tail = field.substr(208, 48);
  if (tail.compare(0, 4, "VXE1") != 0 || GetU32(tail, 44) != Crc32(tail.substr(0, 44))) {
    return std::nullopt;
  }
  Extras extras;
  extras.flags = GetU32(tail, 4);
  extras.mode = GetU32(tail, 8);
  extras.owner = GetU32(tail, 12);
  extras.group = GetU32(tail, 16);
  extras.nanoseconds = GetU32(tail, 20);
  extras.seconds = static_cast<int64_t>(GetU64(tail, 24));
  extras.checksum = GetU64(tail, 32);
  return extras;
}

// One 320-byte header: path[256], size (64-bit), kind, checksum, 3 x 16-byte
// times (2024-03-07 03:00:05 local for every time).
inline std::string Header(const ArchiveEntry& entry) {
  std::string header(256, '\0');
  std::memcpy(header.data(), entry.path.data(), std::min<size_t>(entry.path.size(), 256));
  if (entry.extras) header.replace(208, 48, ExtrasBytes(*entry.extras));
  const uint64_t size = entry.data.size();
  PutU32(header, static_cast<uint32_t>(size));
  PutU32(header, static_cast<uint32_t>(size >> 32));
  PutU32(header, entry.kind);
  PutU32(header, entry.bad_crc_override ? entry.crc : Crc32(entry.path));
  for (int t = 0; t < 3; ++t) {
    for (const uint16_t field : {2024, 3, 4, 7, 3, 0, 5, 0}) {
      header.push_back(static_cast<char>(field & 0xFF));
      header.push_back(static_cast<char>(field >> 8));
    }
  }
  return header;
}

inline std::string Archive(const std::vector<ArchiveEntry>& entries, int32_t count = -1) {
  std::string out;
  PutU32(out, 2001);
  PutU32(out, static_cast<uint32_t>(count < 0 ? static_cast<int32_t>(entries.size()) : count));
  for (const ArchiveEntry& entry : entries) {
    out += Header(entry);
    if (entry.kind == 0) out += entry.data;
  }
  return out;
}

struct ReadArchive {
  uint32_t version = 0;
  int32_t count = 0;
  std::vector<ArchiveEntry> entries;  // the complete ones
  size_t end = 0;                     // bytes taken by them
};

// Reads an archive as the format describes it.
inline ReadArchive ParseArchive(const std::string& bytes) {
  ReadArchive archive;
  if (bytes.size() < 8) return archive;
  archive.version = GetU32(bytes, 0);
  archive.count = static_cast<int32_t>(GetU32(bytes, 4));
  size_t at = 8;
  while (at + 320 <= bytes.size()) {
    ArchiveEntry entry;
    entry.path = std::string(bytes.c_str() + at, strnlen(bytes.c_str() + at, 256));
    entry.extras = ParseExtras(bytes.substr(at, 256));
    const uint64_t size = GetU32(bytes, at + 256) | (uint64_t{GetU32(bytes, at + 260)} << 32);
    entry.kind = GetU32(bytes, at + 264);
    entry.crc = GetU32(bytes, at + 268);
    at += 320;
    if (entry.kind == 0) {
      if (at + size > bytes.size()) break;
      entry.data = bytes.substr(at, size);
      at += size;
    }
    archive.entries.push_back(entry);
    archive.end = at;
  }
  return archive;
}

// Files below root with their contents, directories as "name/".
inline std::map<std::string, std::string> TreeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(item.path(), root).string();
    tree[item.is_directory() ? rel + "/" : rel] =
        item.is_directory() ? std::string() : ReadFileBytes(item.path());
  }
  return tree;
}

// Hands every message to a hook on the producing thread, then keeps it.
class HookedLog {
 public:
  static void VORNU_CALL Callback(const char* text, void* context) {
    auto* log = static_cast<HookedLog*>(context);
    if (log->hook) log->hook(text);
    std::lock_guard<std::mutex> hold(log->mutex);
    log->messages.emplace_back(text);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<std::string> taken;
    taken.swap(messages);
    return taken;
  }
  std::function<void(const std::string&)> hook;  // GBK text
  std::mutex mutex;
  std::vector<std::string> messages;
};

class ArchiveTest : public TaskTest {
 protected:
  // Runs an on-demand backup or restore to its completion message.
  std::vector<std::string> Backup(const fs::path& source, const fs::path& archive) {
    Messages();
    EXPECT_EQ(vornu_backup(source.string().c_str(), archive.string().c_str()), VORNU_OK);
    // Done, or not done whole (nothing to store, a write that failed).
    std::vector<std::string> all = MessagesUntilAny({"备份完成.", "备份未完成."});
    EXPECT_TRUE(WaitIdle());
    return all;
  }
  std::vector<std::string> Restore(const fs::path& archive, const fs::path& target) {
    Messages();
    EXPECT_EQ(vornu_restore(archive.string().c_str(), target.string().c_str()), VORNU_OK);
    std::vector<std::string> all = MessagesUntil("还原完成.");
    EXPECT_TRUE(WaitIdle());
    return all;
  }
  std::string Gbk(const std::string& utf8) { return Utf8ToGbk(utf8); }
  // Starts the module again with the host setting [vornu] threads=count.
  void UseThreads(int count) {
    std::ofstream(work_->path() / "vornu.ini") << "[vornu]\nthreads=" << count << "\n";
    Deinit();
    Init();
  }
  // Restores an archive of entries into target; *outside counts the paths
  // skipped as outside the target.
  std::vector<std::string> RestoreCrafted(const std::vector<ArchiveEntry>& entries,
                                          const fs::path& target, int* outside) {
    const fs::path archive = Work() / "crafted.bkp";
    WriteFileBytes(archive, Archive(entries));
    std::vector<std::string> all = Restore(archive, target);
    *outside = 0;
    for (const std::string& text : all) {
      if (text.find(Gbk(" 跳过目标目录以外的路径:")) != std::string::npos) ++*outside;
    }
    return all;
  }

  // Sends the messages to the hook log from now on. The log is a member, so
  // that it outlives the worker (the manager's end, in TearDown, waits for
  // it).
  void Hook(std::function<void(const std::string&)> hook) {
    hooked_.hook = std::move(hook);
    ASSERT_EQ(vornu_regist_msg(&HookedLog::Callback, &hooked_), VORNU_OK);
  }
  // Collects the hook log's messages until one equals utf8_last.
  std::vector<std::string> HookedUntil(const std::string& utf8_last) {
    const std::string last = Utf8ToGbk(utf8_last);
    std::vector<std::string> all;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      for (std::string& text : hooked_.Take()) all.push_back(std::move(text));
      if (Contains(all, last)) return all;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no message " << utf8_last;
    return all;
  }
  HookedLog hooked_;
  const fs::path& Work() const { return work_->path(); }
};

class ArchiveJobTest : public ArchiveTest {
 protected:
  // Waits for the stop the hook makes, then for the worker's end (the
  // manager's end reaps it).
  void Reinit() {
    ASSERT_TRUE(WaitIdle());
    Deinit();
    Init();
  }
};

}  // namespace vornu_test

#endif  // VORNU_TESTS_MODULE_ARCHIVE_FIXTURE_H_
