// Restore of an arbitrary archive into a fresh target beside a sentinel
// directory: aborts when anything outside the target changes.
#include <map>

#include "fuzz_host.h"

namespace {

using vornu_fuzz::fs::path;

// Every name below dir (links not followed) with its kind and size.
std::map<std::string, std::string> Snapshot(const path& dir) {
  std::map<std::string, std::string> names;
  for (auto it = vornu_fuzz::fs::recursive_directory_iterator(dir);
       it != vornu_fuzz::fs::recursive_directory_iterator(); ++it) {
    const auto status = it->symlink_status();
    std::string value = std::to_string(static_cast<int>(status.type()));
    if (status.type() == vornu_fuzz::fs::file_type::regular) {
      value += ":" + std::to_string(it->file_size());
    }
    names[it->path().lexically_relative(dir).string()] = value;
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const path& work = vornu_fuzz::Work(true);
  static const bool prepared = [&] {
    vornu_fuzz::fs::create_directories(work / "sentinel" / "dir");
    std::ofstream(work / "sentinel" / "file") << "keep";
    vornu_fuzz::fs::create_directories(work / "restore");
    return true;
  }();
  (void)prepared;
  // Links inside the target point at the sentinel, as a hostile target may.
  const path target = work / "restore" / "target";
  vornu_fuzz::fs::remove_all(target);
  vornu_fuzz::fs::create_directories(target);
  vornu_fuzz::fs::create_directory_symlink(work / "sentinel", target / "link");
  const path archive = work / "restore" / "in.bkp";
  vornu_fuzz::WriteBytes(archive, data, size);

  const path log = work / "log";
  vornu_fuzz::fs::remove_all(log);  // the trace log is outside the target too
  vornu_fuzz::fs::create_directories(log);
  const auto before = Snapshot(work);
  if (vornu_restore(archive.c_str(), target.c_str()) == VORNU_OK) vornu_fuzz::WaitIdle();
  auto after = Snapshot(work);
  for (auto it = after.begin(); it != after.end();) {
    const bool inside = it->first.rfind("restore/target/", 0) == 0;
    const bool trace = it->first.rfind("log/", 0) == 0;
    it = inside || trace ? after.erase(it) : std::next(it);
  }
  auto expected = before;
  for (auto it = expected.begin(); it != expected.end();) {
    const bool inside = it->first.rfind("restore/target/", 0) == 0;
    const bool trace = it->first.rfind("log/", 0) == 0;
    it = inside || trace ? expected.erase(it) : std::next(it);
  }
  if (after != expected) std::abort();
  return 0;
}
