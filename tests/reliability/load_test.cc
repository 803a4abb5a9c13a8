// Sixteen host threads adding, updating, listing and deleting rules of both
// kinds while the scheduler runs cleanup and backup rules on real trees; run
// under ThreadSanitizer too. Afterwards the rule file holds exactly the rules
// listed last.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "task_fixture.h"

namespace vornu_test {
namespace {

// Checks the rule module under load by giving each host thread its own model of the rules it made.
// A thread changes the model and the module in step and fails at the first difference, so no model
// needs a lock. The test builds the hosts and their trees, starts the scheduler, runs the threads
// and joins them. It then merges the models with the two base rules and compares the result with
// the module's lists. The lists are serialised in turn and compared with the file that Deinit
// leaves behind.
constexpr int kThreads = 16;
constexpr int kOwnRulesPerKind = 3;  // at most, per thread
constexpr int kOpsPerThread = 20000;
constexpr auto kLoadTime = std::chrono::seconds(3);
// Far beyond a sound run even under ThreadSanitizer: a hang fails instead
// of holding up CI.
constexpr auto kWatchdogTime = std::chrono::seconds(120);
// The permanent rules keep the scheduler from running out of rules.
constexpr int kCapacity = kThreads * kOwnRulesPerKind + 1;

// Ends the process when its scope is not left in time.
class Watchdog {
 public:
  // The predicate covers spurious wake-ups and a destructor that sets done_ before the wait has
  // begun, when the notification alone would be lost. On a timeout the process ends through _Exit,
  // which runs no destructors, as joining stuck threads would hang again.
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> hold(mutex_);
          if (!done_changed_.wait_for(hold, limit, [this] { return done_; })) {
            std::fprintf(stderr, "load test: no end after %lld s, a deadlock\n",
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::_Exit(3);
          }
        }) {}
  // The flag is set under the mutex so that the waiting thread cannot miss it between testing
  // done_ and going to sleep. The join has to follow, because the thread uses the members that are
  // about to be destroyed.
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  // Declared last because members are built in declaration order: the thread starts at once and
  // uses the mutex, the condition variable and done_.
  std::thread thread_;
};

// Atomic so that messages reported from different threads can be counted without a lock.
std::atomic<long> g_messages{0};
void VORNU_CALL CountMessage(const char*, void*) { g_messages.fetch_add(1); }

// Compares raw bytes, including any padding and the unused tail of text fields. This is stricter
// than comparing field by field and passes only if the module hands a record back exactly as the
// model holds it.
template <typename Record>
bool SameBytes(const Record& a, const Record& b) {
  return std::memcmp(&a, &b, sizeof(Record)) == 0;
}

template <typename Record>
void AppendBytes(std::string& out, const Record& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

struct Tally {
  long ops = 0;
  long added = 0;
  long updated = 0;
  long listed = 0;
  long deleted = 0;
  std::string failure;  // the first thing that went wrong, if any
};

// One host thread: its own rules on its own trees, checked against its own
// model; everyone else's rules may come and go in the lists.
class HostThread {
 public:
  // The seed depends on the index alone, 1 for thread 0 and 7920 for thread 1, so each thread
  // draws its own repeatable sequence while the interleaving still varies. The first Feed() runs
  // here, before the scheduler is started.
  HostThread(int index, const fs::path& root) : index_(index), random_(index * 7919u + 1) {
    const fs::path own = root / ("t" + std::to_string(index));
    clean_ = own / "clean";
    source_ = own / "source";
    target_ = own / "target";
    fs::create_directories(clean_);
    fs::create_directories(target_);
    MakeFile(source_ / "a.log", 300, NoonDaysAgo(1));
    MakeFile(source_ / "sub" / "b.log", 5000, NoonDaysAgo(2));
    Feed();
  }

  void Run(std::chrono::steady_clock::time_point end) {
    for (int i = 0; i < kOpsPerThread && tally_.failure.empty(); ++i) {
      // The clock is read once in 64 steps, at i = 0, 64, 128 and so on, to keep its cost out of
      // the load. A thread can therefore overrun the end by up to 64 operations.
      if ((i & 63) == 0 && std::chrono::steady_clock::now() > end) break;
      Step(i);
      ++tally_.ops;
    }
  }

  const Tally& tally() const { return tally_; }
  const std::map<int32_t, ClearRule>& clears() const { return clears_; }
  const std::map<int32_t, BackupRule>& backups() const { return backups_; }
  int created() const { return created_; }
  const fs::path& clean() const { return clean_; }
  const fs::path& target() const { return target_; }

 private:
  // Keeps the first failure, which also ends the loop in Run(), so later errors cannot hide the
  // cause.
  void Fail(const std::string& what) {
    if (tally_.failure.empty()) tally_.failure = "thread " + std::to_string(index_) + ": " + what;
  }

  // Old files for the cleanup rules to find. The time is set without a
  // zone conversion: glibc guards its zone data with a lock the thread
  // sanitizer cannot see.
  void Feed() {
    for (int i = 0; i < 3; ++i) {
      const fs::path file = clean_ / ("old" + std::to_string(i) + ".log");
      std::error_code error;
      // A file still present is not counted again, so created_ grows only when a file is really
      // made. The test relies on this when it takes created minus left as the number of deletions.
      if (fs::exists(file, error)) continue;
      // The temporary stream is closed at the end of this statement. The time must be set after
      // that, since a later write would make the file look new again.
      std::ofstream(file, std::ios::binary) << "old";
      fs::last_write_time(file, old_, error);
      if (error) return Fail("feed " + file.string());
      ++created_;
    }
  }

  ClearRule NewClear() {
    ClearRule rule{};
    rule.enable = 1;
    // Gives 2 to 6 days, for example 2 + 13 % 5 = 5, well below the 30 days of the fed files.
    rule.keep_days = 2 + random_() % 5;
    rule.schedule.interval = 1;
    SetText(rule.desc, "load" + std::to_string(index_));
    SetText(rule.path, clean_.string());
    return rule;
  }

  BackupRule NewBackup() {
    BackupRule rule{};
    rule.enable = 1;
    rule.keep_days = random_() % 2 == 0 ? 0 : 30;
    rule.schedule.interval = 1;
    // Yields "bka" for thread 0 up to "bkp" for thread 15; one letter is enough for at most 26
    // threads.
    SetText(rule.desc, "bk" + std::string(1, static_cast<char>('a' + index_)));
    SetText(rule.source, source_.string());
    SetText(rule.target, target_.string());
    return rule;
  }

  // The map must not be empty, or the modulo divides by zero; callers check first.
  template <typename Record>
  int32_t AnyId(const std::map<int32_t, Record>& rules) {
    auto it = rules.begin();
    std::advance(it, random_() % rules.size());
    return it->first;
  }

  // Each operation has about the same chance. One that cannot apply turns into another: an add at
  // the limit becomes a delete, and an update with no rule becomes an add.
  void Step(int i) {
    switch (random_() % 8) {
      case 0:
        AddClear();
        break;
      case 1:
        AddBackup();
        break;
      case 2:
        UpdateClear();
        break;
      case 3:
        UpdateBackup();
        break;
      case 4:
        Toggle();
        break;
      case 5:
        List();
        break;
      case 6:
        Delete();
        break;
      default:
        GetOwn();
        break;
    }
    if (i % 200 == 0) Feed();
  }

  void AddClear() {
    // Holding each kind to three rules is what makes kCapacity, 16 * 3 + 1 = 49, large enough for
    // a list at any moment. Delete() picks its kind by itself, so the full list may stay full.
    if (clears_.size() >= kOwnRulesPerKind) return Delete();
    ClearRule rule = NewClear();
    if (vornu_add_clear(&rule) != VORNU_OK || rule.id <= 0) return Fail("add clear");
    // Both maps are searched because the two kinds share one id space: enabling and deleting take
    // an id with no kind.
    if (clears_.count(rule.id) != 0 || backups_.count(rule.id) != 0) return Fail("id reused");
    clears_[rule.id] = rule;
    ++tally_.added;
  }

  void AddBackup() {
    if (backups_.size() >= kOwnRulesPerKind) return Delete();
    BackupRule rule = NewBackup();
    if (vornu_add_backup(&rule) != VORNU_OK || rule.id <= 0) return Fail("add backup");
    if (clears_.count(rule.id) != 0 || backups_.count(rule.id) != 0) return Fail("id reused");
    backups_[rule.id] = rule;
    ++tally_.added;
  }

  void UpdateClear() {
    if (clears_.empty()) return AddClear();
    // Changes the model in place before the call. If the module refuses, the two differ, but
    // Fail() then stops this thread.
    ClearRule& rule = clears_[AnyId(clears_)];
    rule.keep_days = 2 + random_() % 5;
    SetText(rule.ext, random_() % 2 == 0 ? "" : ".log,.tmp");
    if (vornu_update_clear(&rule) != VORNU_OK) return Fail("update clear");
    ++tally_.updated;
  }

  void UpdateBackup() {
    if (backups_.empty()) return AddBackup();
    BackupRule& rule = backups_[AnyId(backups_)];
    rule.keep_days = random_() % 2 == 0 ? 0 : 30;
    if (vornu_update_backup(&rule) != VORNU_OK) return Fail("update backup");
    ++tally_.updated;
  }

  void Toggle() {
    const bool clear = random_() % 2 == 0;
    // When the chosen kind has no rules, a cleanup rule is added, even if the choice was backup.
    if (clear ? clears_.empty() : backups_.empty()) return AddClear();
    const int32_t id = clear ? AnyId(clears_) : AnyId(backups_);
    int32_t& enable = clear ? clears_[id].enable : backups_[id].enable;
    enable = enable != 0 ? 0 : 1;
    if (vornu_enable_rule(id, enable) != VORNU_OK) return Fail("enable");
    ++tally_.updated;
  }

  void Delete() {
    const bool clear = random_() % 2 == 0;
    // Does nothing when the chosen kind is empty. Falling back to an add here could recurse, since
    // the adds call Delete() when full.
    if (clear ? clears_.empty() : backups_.empty()) return;
    const int32_t id = clear ? AnyId(clears_) : AnyId(backups_);
    if (vornu_del_rule(id) != VORNU_OK) return Fail("delete " + std::to_string(id));
    if (clear) {
      clears_.erase(id);
    } else {
      backups_.erase(id);
    }
    ++tally_.deleted;
  }

  // Own rules in the lists exactly as the model holds them.
  void List() {
    // The two lists come from separate calls, and other threads may change their rules in between.
    // This thread's own rules cannot change meanwhile, as only it touches them.
    const int32_t clear_count = vornu_get_clear_list(clear_list_.data());
    const int32_t backup_count = vornu_get_backup_list(backup_list_.data());
    // Checked before the loops, which use the counts as bounds for indexing the buffers.
    if (clear_count < 0 || clear_count > kCapacity || backup_count < 0 ||
        backup_count > kCapacity) {
      return Fail("list count");
    }
    size_t own_clears = 0, own_backups = 0;
    for (int32_t k = 0; k < clear_count; ++k) {
      const auto found = clears_.find(clear_list_[k].id);
      // An id outside the model belongs to another thread or is a base rule, so it is skipped.
      if (found == clears_.end()) continue;
      if (!SameBytes(found->second, clear_list_[k])) return Fail("listed clear differs");
      ++own_clears;
    }
    for (int32_t k = 0; k < backup_count; ++k) {
      const auto found = backups_.find(backup_list_[k].id);
      if (found == backups_.end()) continue;
      if (!SameBytes(found->second, backup_list_[k])) return Fail("listed backup differs");
      ++own_backups;
    }
    // Catches duplicates as well as gaps: with three own rules, one listed twice gives 4 against
    // 3.
    if (own_clears != clears_.size() || own_backups != backups_.size()) {
      return Fail("own rule missing from a list");
    }
    ++tally_.listed;
  }

  void GetOwn() {
    if (!clears_.empty()) {
      ClearRule got{};
      const int32_t id = AnyId(clears_);
      if (vornu_get_clear(id, &got) != VORNU_OK || !SameBytes(got, clears_[id])) {
        return Fail("get clear");
      }
    }
    if (!backups_.empty()) {
      BackupRule got{};
      const int32_t id = AnyId(backups_);
      if (vornu_get_backup(id, &got) != VORNU_OK || !SameBytes(got, backups_[id])) {
        return Fail("get backup");
      }
    }
  }

  const int index_;
  // Fixed once per host, 720 hours back, so every file it feeds carries the same age.
  const fs::file_time_type old_ = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  std::minstd_rand random_;
  fs::path clean_, source_, target_;
  // The models are touched by the host's own thread while it runs and read by the test after the
  // join, so they need no lock.
  std::map<int32_t, ClearRule> clears_;
  std::map<int32_t, BackupRule> backups_;
  std::vector<ClearRule> clear_list_ = std::vector<ClearRule>(kCapacity);
  std::vector<BackupRule> backup_list_ = std::vector<BackupRule>(kCapacity);
  int created_ = 0;
  Tally tally_;
};

int CountFiles(const fs::path& dir, const std::string& suffix) {
  int count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().string().ends_with(suffix)) ++count;
  }
  return count;
}

class LoadTest : public TaskTest {};

TEST_F(LoadTest, SixteenHostsChangeRulesWhileTheSchedulerRuns) {
  // Declared first and so destroyed last: the limit also covers the joins, Deinit and the teardown
  // of the hosts.
  const Watchdog watchdog(kWatchdogTime);
  ASSERT_EQ(vornu_regist_msg(&CountMessage, nullptr), VORNU_OK);
  // No host knows the ids of the two base rules, so none deletes them; they are the "+ 1" in
  // kCapacity.
  ClearRule base_clear = MakeClearRule("base");
  base_clear.schedule.interval = 1;
  ASSERT_EQ(vornu_add_clear(&base_clear), VORNU_OK);
  BackupRule base_backup = MakeBackupRule("base");
  base_backup.schedule.interval = 1;
  MakeFile(Dir("source") / "base.log", 100, NoonDaysAgo(0));
  ASSERT_EQ(vornu_add_backup(&base_backup), VORNU_OK);

  std::vector<std::unique_ptr<HostThread>> hosts;
  for (int i = 0; i < kThreads; ++i) {
    hosts.push_back(std::make_unique<HostThread>(i, work_->path()));
  }
  ASSERT_EQ(vornu_auto_run(), VORNU_OK);
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    const auto end = started + kLoadTime;
    // Capturing a reference to the vector's element is valid because hosts no longer changes size.
    // The joins below make each thread's model and tally visible here.
    for (auto& host : hosts) threads.emplace_back([&host, end] { host->Run(end); });
    for (std::thread& thread : threads) thread.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(vornu_is_run(), 1);  // the scheduler never ran out of rules

  Tally total;
  std::map<int32_t, ClearRule> clears{{base_clear.id, base_clear}};
  std::map<int32_t, BackupRule> backups{{base_backup.id, base_backup}};
  int created = 0, left = 0, archives = 0;
  for (const auto& host : hosts) {
    EXPECT_EQ(host->tally().failure, "");
    total.ops += host->tally().ops;
    total.added += host->tally().added;
    total.updated += host->tally().updated;
    total.listed += host->tally().listed;
    total.deleted += host->tally().deleted;
    // Insert ignores an id already present. If two threads were given the same id, the merged map
    // would come out smaller than the sum of their models.
    clears.insert(host->clears().begin(), host->clears().end());
    backups.insert(host->backups().begin(), host->backups().end());
    created += host->created();
    left += CountFiles(host->clean(), ".log");
    archives += CountFiles(host->target(), ".bkp");
  }

  // The final lists: every model's rules and nothing else.
  std::vector<ClearRule> clear_list(kCapacity);
  std::vector<BackupRule> backup_list(kCapacity);
  const int32_t clear_count = vornu_get_clear_list(clear_list.data());
  const int32_t backup_count = vornu_get_backup_list(backup_list.data());
  // Fatal on purpose: the loops below index the lists by these counts.
  ASSERT_EQ(clear_count, static_cast<int32_t>(clears.size()));
  ASSERT_EQ(backup_count, static_cast<int32_t>(backups.size()));
  std::string expected;
  // Builds the expected file: three int32 values, 12 bytes in all, then the cleanup records and
  // the backup records, each in list order and native layout.
  AppendBytes(expected, int32_t{2001});
  AppendBytes(expected, clear_count);
  AppendBytes(expected, backup_count);
  for (int32_t k = 0; k < clear_count; ++k) {
    ASSERT_EQ(clears.count(clear_list[k].id), 1u);
    EXPECT_TRUE(SameBytes(clears[clear_list[k].id], clear_list[k])) << clear_list[k].id;
    AppendBytes(expected, clear_list[k]);
  }
  for (int32_t k = 0; k < backup_count; ++k) {
    ASSERT_EQ(backups.count(backup_list[k].id), 1u);
    EXPECT_TRUE(SameBytes(backups[backup_list[k].id], backup_list[k])) << backup_list[k].id;
    AppendBytes(expected, backup_list[k]);
  }

  // Deinit stops the scheduler mid-work and saves.
  Deinit();
  EXPECT_EQ(ReadFileBytes(RuleFile()), expected);
  EXPECT_FALSE(fs::exists(RuleFile() + ".tmp"));
  // This check and the next keep the test from passing when the scheduler did no work at all.
  EXPECT_GT(archives, 0);
  EXPECT_GT(created - left, 0);  // cleanup did delete
  std::printf(
      "[figure] load: %d threads, %ld operations in %.1f s (%ld adds, %ld updates, %ld lists, "
      "%ld deletes), %ld messages, %d archives written, %d of %d old files deleted; final %d "
      "cleanup + %d backup rules, rule file equal to the last lists (%zu bytes)\n",
      kThreads, total.ops, seconds, total.added, total.updated, total.listed, total.deleted,
      g_messages.load(), archives, created - left, created, clear_count, backup_count,
      expected.size());
}

}  // namespace
}  // namespace vornu_test
