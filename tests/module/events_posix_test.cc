// The event interface of vornu_ext.h through the built module: one event per
// message with its id, kind, rule, counts and path; item-done events with
// their bytes; every job ending in one summary whose outcome is told by what
// happened, never by a message's wording.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>

#include "archive_fixture.h"
#include "vornu_ext.h"

namespace vornu_test {
namespace {

// Copies every event; waits for the end of a job.
class EventLog {
 public:
  // Static, so that it can serve as a plain function pointer; the log it belongs to comes back
  // through context. The event is stored by value, so the log does not rely on the pointer once
  // the callback has returned.
  static void VORNU_CALL Callback(const VornuxEvent* event, void* context) {
    auto* log = static_cast<EventLog*>(context);
    // Runs before the lock is taken, so a hook may call into the module even if that sends another
    // event on the same thread; with mutex_ held, that nested call would deadlock. The event is
    // recorded after the hook returns, so a waiter that sees it also sees the hook's effects.
    if (log->hook) log->hook(*event);
    std::lock_guard<std::mutex> hold(log->mutex_);
    log->events_.push_back(*event);
    log->changed_.notify_all();
  }
  // The events up to and including the next job end (20 s at most).
  std::vector<VornuxEvent> UntilJobEnd() {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate looks through all stored events, so a job end that arrived before this call is
    // found at once. The wait releases mutex_, which lets Callback go on adding events.
    const bool ended = changed_.wait_for(hold, std::chrono::seconds(20), [this] {
      for (const VornuxEvent& e : events_) {
        if (e.msg_id == VORNUX_MSG_JOB_END) return true;
      }
      return false;
    });
    EXPECT_TRUE(ended) << "no job end";
    std::vector<VornuxEvent> taken;
    // Takes events up to the first job end and leaves later ones for the next call. Events sent
    // before the job, such as those of rule changes, therefore come at the front of the result.
    while (!events_.empty()) {
      taken.push_back(events_.front());
      events_.erase(events_.begin());
      if (taken.back().msg_id == VORNUX_MSG_JOB_END) break;
    }
    return taken;
  }
  // Read without mutex_, so set it before starting the job whose events it should see.
  std::function<void(const VornuxEvent&)> hook;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<VornuxEvent> events_;
};

// The first match, or null. The pointer leads into the caller's vector and is good only while that
// vector lives unchanged; the same holds for EventsOfKind.
const VornuxEvent* FindEvent(const std::vector<VornuxEvent>& events, uint32_t id) {
  for (const VornuxEvent& e : events) {
    if (e.msg_id == id) return &e;
  }
  return nullptr;
}

std::vector<const VornuxEvent*> EventsOfKind(const std::vector<VornuxEvent>& events,
                                             uint16_t kind) {
  std::vector<const VornuxEvent*> found;
  for (const VornuxEvent& e : events) {
    if (e.kind == kind) found.push_back(&e);
  }
  return found;
}

class EventTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    // Registration answers VORNU_NOT_INIT until the module is initialised, so it has to follow the
    // base class's SetUp.
    ASSERT_EQ(vornux_regist_event(&EventLog::Callback, &events_), VORNU_OK);
  }
  EventLog events_;  // outlives the worker: TearDown's deinit waits for it
};

// A plain TEST without the fixture, so nothing here has initialised the module: the version and
// the current job can still be asked for, while registering is refused, even with a null callback.
TEST(EventInterface, VersionAndRegistrationFollowTheRulesOfTheTextCallback) {
  EXPECT_EQ(vornux_version(), VORNUX_INTERFACE_VERSION) << "before vornu_init too";
  EXPECT_EQ(vornux_regist_event(nullptr, nullptr), VORNU_NOT_INIT);
  EXPECT_EQ(vornux_current_job(), 0);
}

TEST_F(EventTest, ACleanupRunReportsEachDeletionAndEndsWithItsSummary) {
  MakeFile(Dir() / "old.log", 10, NoonDaysAgo(10));
  MakeFile(Dir() / "sub" / "old.log", 20, NoonDaysAgo(10));
  MakeFile(Dir() / "new.log", 40, NoonDaysAgo(0));
  ClearRule rule = MakeClearRule();
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  // Discards the texts so far, so that the comparison at the end sees those of this run alone.
  Messages();
  // Asked while the run goes on (from its own events): refused.
  std::atomic<int32_t> while_running{1};
  events_.hook = [&](const VornuxEvent& e) {
    if (e.msg_id == 106) while_running.store(vornux_regist_event(nullptr, nullptr));
  };
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  const std::vector<VornuxEvent> events = events_.UntilJobEnd();
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(while_running.load(), VORNU_BUSY);

  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.front().msg_id, 104u) << "manual run of rule n";
  EXPECT_EQ(events.front().kind, VORNUX_KIND_START);
  EXPECT_EQ(events.front().rule_id, rule.id);
  const uint32_t job = events.front().job;
  // The job number can still be asked for after the job has ended.
  EXPECT_EQ(job, static_cast<uint32_t>(vornux_current_job()));
  for (const VornuxEvent& e : events) {
    EXPECT_EQ(e.size, sizeof(VornuxEvent));
    EXPECT_EQ(e.job, job) << e.msg_id;
  }

  const auto progress = EventsOfKind(events, VORNUX_KIND_PROGRESS);
  int cleaning = 0;
  for (const VornuxEvent* e : progress) {
    // Other progress events share this kind; 108 is the one that announces a deletion. With done 2
    // and total 3, its English text must read "Deleting 2/3 " and the path. The other text is GBK
    // and is converted before comparing.
    if (e->msg_id != 108) continue;
    ++cleaning;
    EXPECT_GT(e->total, 0);
    EXPECT_LE(e->done, e->total);
    EXPECT_EQ(GbkToUtf8(e->text), "正在清理 " + std::to_string(e->done) + "/" +
                                      std::to_string(e->total) + " " + e->path);
    EXPECT_EQ(std::string(e->english), "Deleting " + std::to_string(e->done) + "/" +
                                           std::to_string(e->total) + " " + e->path);
  }
  EXPECT_EQ(cleaning, 2);

  const auto done = EventsOfKind(events, VORNUX_KIND_ITEM_DONE);
  ASSERT_EQ(done.size(), 2u);
  uint64_t bytes = 0;
  for (const VornuxEvent* e : done) {
    EXPECT_EQ(e->msg_id, 901u);
    EXPECT_FALSE(fs::exists(e->path)) << e->path;
    bytes += e->bytes;
  }
  // 10 + 20. The sizes 10, 20 and 40 give a different sum for each choice of files, so 30 can only
  // mean the two old ones.
  EXPECT_EQ(bytes, 30u);

  const VornuxEvent* rule_end = FindEvent(events, 109);
  ASSERT_NE(rule_end, nullptr);
  EXPECT_EQ(rule_end->scope, VORNUX_SCOPE_RULE);
  // With a single rule in the job, the rule's summary and the job's must show the same numbers.
  EXPECT_EQ(rule_end->summary.files_deleted, 2u);
  EXPECT_EQ(rule_end->summary.bytes_freed, 30u);
  const VornuxEvent& last = events.back();
  EXPECT_EQ(last.kind, VORNUX_KIND_END);
  EXPECT_EQ(last.scope, VORNUX_SCOPE_JOB);
  EXPECT_EQ(last.summary.outcome, VORNUX_OUTCOME_DONE);
  EXPECT_EQ(last.summary.files_deleted, 2u);
  EXPECT_EQ(last.summary.bytes_freed, 30u);
  EXPECT_EQ(last.summary.items_failed + last.summary.items_skipped, 0u);

  // The text callback got exactly the texts of the events that have one,
  // in the same order: nothing new for a host that knows only the 21.
  std::vector<std::string> texts;
  for (const VornuxEvent& e : events) {
    // Ids from 900 up, such as 901 for a finished item, exist as events only and have no
    // counterpart in the text callback.
    if (e.msg_id < 900) texts.emplace_back(e.text);
  }
  EXPECT_EQ(Messages(), texts);
}

TEST_F(EventTest, RuleChecksAndChangesAreEventsOutsideAnyJob) {
  ClearRule rule = MakeClearRule();
  rule.keep_days = 0;
  EXPECT_EQ(vornu_add_clear(&rule), VORNU_FAIL);
  rule.keep_days = 3;
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  ASSERT_EQ(vornu_enable_rule(rule.id, 0), VORNU_OK);
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);  // ends the wait below
  const std::vector<VornuxEvent> events = events_.UntilJobEnd();
  // The accepted vornu_add_clear sends no event, so the refusal and the disabling stand next to
  // each other. Job 0 marks an event that belongs to no job.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].msg_id, 307u) << "no cleanup condition";
  EXPECT_EQ(events[0].kind, VORNUX_KIND_ERROR);
  EXPECT_EQ(events[0].result, VORNU_FAIL);
  EXPECT_EQ(events[0].job, 0u);
  EXPECT_EQ(events[1].msg_id, 403u);
  EXPECT_EQ(events[1].kind, VORNUX_KIND_INFO);
  EXPECT_EQ(events[1].rule_id, rule.id);
  EXPECT_EQ(std::string(events[1].english), "Disabled cleanup rule 1 (tidy)");
  EXPECT_EQ(GbkToUtf8(events[1].text), "禁用清理规则:1(tidy)");
}

// The outcome of each kind of archive job, as its events tell it.
TEST_F(EventTest, ArchiveJobsEndWithTheOutcomeOfWhatHappened) {
  fs::create_directories(Work() / "src");
  // The name contains the Chinese word for "failed", so an outcome read from a message that quotes
  // the path would come out wrong.
  MakeFile(Work() / "src" / "失败记录.log", 100, NoonDaysAgo(1));
  fs::create_directories(Work() / "linked");
  MakeFile(Work() / "linked" / "a.txt", 7, NoonDaysAgo(1));
  // A link below a source is archived as a link; a pipe is skipped.
  ASSERT_EQ(mkfifo((Work() / "linked" / "pipe").c_str(), 0600), 0);
  // The length is passed because the literal contains zero bytes; without it the string would end
  // at the first of them.
  WriteFileBytes((Work() / "wrong.bkp").string(),
                 std::string("\x01\x02\x03\x04\x00\x00\x00\x00", 8));

  // The order matters: the second case restores the archive that the first one writes. The source
  // directory itself counts as an item, so src with one file gives 2, and linked gives 2 plus the
  // skipped pipe.
  const struct {
    const char* name;
    bool backup;
    fs::path from, to;
    uint32_t outcome;
    uint64_t archived, skipped;
  } cases[] = {
      {"a name with 失败 backs up", true, Work() / "src", Work() / "a.bkp", VORNUX_OUTCOME_DONE, 2,
       0},
      {"and restores", false, Work() / "a.bkp", Work() / "back", VORNUX_OUTCOME_DONE, 2, 0},
      {"a pipe is skipped", true, Work() / "linked", Work() / "l.bkp", VORNUX_OUTCOME_PROBLEMS, 2,
       1},
      {"a wrong version fails", false, Work() / "wrong.bkp", Work() / "back2",
       VORNUX_OUTCOME_FAILED, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t started = c.backup
                                ? vornu_backup(c.from.string().c_str(), c.to.string().c_str())
                                : vornu_restore(c.from.string().c_str(), c.to.string().c_str());
    // Holds for the wrong version too: the call accepts the job, and the failure shows up in its
    // summary.
    ASSERT_EQ(started, VORNU_OK);
    const std::vector<VornuxEvent> events = events_.UntilJobEnd();
    ASSERT_TRUE(WaitIdle());
    const VornuxSummary& s = events.back().summary;
    EXPECT_EQ(s.outcome, c.outcome);
    EXPECT_EQ(s.items_archived, c.archived);
    EXPECT_EQ(s.items_skipped, c.skipped);
    // The two cases that end this way both handle the 100-byte file.
    if (c.outcome == VORNUX_OUTCOME_DONE) {
      EXPECT_EQ(s.bytes_archived, 100u);
    }
    const VornuxEvent* finished = FindEvent(events, 214);
    ASSERT_NE(finished, nullptr) << "the end message still comes";
    EXPECT_EQ(finished->summary.outcome, c.outcome);
  }
  EXPECT_EQ(ReadFileBytes((Work() / "back" / "src" / "失败记录.log").string()),
            std::string(100, 'x'));
}

TEST_F(EventTest, AStopEndsTheJobInterruptedAfterItsLastItem) {
  for (int i = 0; i < 50; ++i)
    MakeFile(Dir() / ("f" + std::to_string(i) + ".log"), 1, NoonDaysAgo(9));
  ClearRule rule = MakeClearRule();
  ASSERT_EQ(vornu_add_clear(&rule), VORNU_OK);
  // Stopped from the worker's own thread at its first deletion: no timing.
  events_.hook = [](const VornuxEvent& e) {
    // 108 announces an item before its removal is settled, so the stop may come before or after
    // that first file goes; hence at most one deletion below, with 49 or more files left over.
    if (e.msg_id == 108 && e.done == 1) vornu_stop_run();
  };
  ASSERT_EQ(vornu_man_run(rule.id), VORNU_OK);
  const std::vector<VornuxEvent> events = events_.UntilJobEnd();
  ASSERT_TRUE(WaitIdle());
  EXPECT_NE(FindEvent(events, 101), nullptr) << "interrupted by hand";
  EXPECT_EQ(FindEvent(events, 105), nullptr) << "no manual run finished";
  const VornuxSummary& s = events.back().summary;
  EXPECT_EQ(s.outcome, VORNUX_OUTCOME_INTERRUPTED);
  EXPECT_LE(s.files_deleted, 1u);
  // An interrupted job keeps its number through to its summary.
  EXPECT_EQ(events.back().job, events.front().job);
}

}  // namespace
}  // namespace vornu_test
