// The command's view of events: outcomes, exit codes, summary lines, the bar
// and the JSON form, from the event's fields alone.
#include <gtest/gtest.h>

#include <cstring>

#include "event_view.h"
#include "exit_codes.h"

namespace vornu::cli {
namespace {

// Each row is checked through four functions, so the exit code, the text line and the JSON stay in
// step for one outcome.
TEST(EventView, EveryOutcomeHasItsNameExitCodeAndSummary) {
  const struct {
    uint32_t outcome;
    int exit_code;
    JobKind kind;
    // In order: files, directories and bytes deleted, items and bytes archived, skipped, failed,
    // milliseconds. 1500 prints as 1.5 s and 40 as 0.0 s.
    VornuxSummary summary;
    const char* line;
  } cases[] = {
      {VORNUX_OUTCOME_DONE,
       kExitDone,
       JobKind::kRun,
       {2, 1, 30, 0, 0, 0, 0, 1500},
       "done: deleted 2 files (30 B), 1 directory; 0 skipped, 0 failed; 1.5 s"},
      {VORNUX_OUTCOME_PROBLEMS,
       kExitProblems,
       JobKind::kBackup,
       {0, 0, 0, 3, 3 << 20, 1, 0, 40},
       "done with problems: archived 3 items (3.0 MiB); 1 skipped, 0 failed; 0.0 s"},
      {VORNUX_OUTCOME_FAILED,
       kExitFailed,
       JobKind::kRestore,
       {0, 0, 0, 0, 0, 0, 2, 0},
       "failed: restored 0 items (0 B); 0 skipped, 2 failed; 0.0 s"},
      {VORNUX_OUTCOME_INTERRUPTED,
       kExitInterrupted,
       JobKind::kRun,
       {1, 0, 2048, 1, 5, 0, 0, 0},
       "interrupted: deleted 1 file (2.0 KiB), 0 directories; archived 1 item (5 B); 0 skipped, "
       "0 failed; 0.0 s"},
  };
  // Copied by value because the table is const and the outcome still has to be written into the
  // summary.
  for (auto c : cases) {
    c.summary.outcome = c.outcome;
    EXPECT_EQ(OutcomeExitCode(c.outcome), c.exit_code) << c.line;
    EXPECT_EQ(SummaryLine(c.summary, c.kind), c.line);
    EXPECT_EQ(SummaryJson(c.summary)["outcome"], OutcomeName(c.outcome));
  }
}

TEST(EventView, BarJsonAndTextFollowTheEventFields) {
  VornuxEvent e{};
  e.size = sizeof e;
  e.msg_id = 108;
  e.kind = VORNUX_KIND_PROGRESS;
  e.scope = VORNUX_SCOPE_ITEM;
  e.job = 7;
  e.done = 5;
  e.total = 10;
  std::strcpy(e.path, "/tmp/a.log");
  std::strcpy(e.text, "x");
  // 5 of 10 fills 8 of the bar's 16 cells. The byte count comes from the argument, 1536 / 1024 =
  // 1.5 KiB, not from the event.
  EXPECT_EQ(ProgressBar(e, 1536, 40), "[########........] 5/10 items, 1.5 KiB");
  EXPECT_TRUE(HasMessageText(e));
  const nlohmann::json json = EventJson(e, "2026-12-24T11:00:00.000+00:00");
  EXPECT_EQ(json["kind"], "progress");
  EXPECT_EQ(json["scope"], "item");
  EXPECT_EQ(json["job"], 7);
  EXPECT_EQ(json["path"], "/tmp/a.log");
  EXPECT_FALSE(json.contains("summary"));

  e.msg_id = 901;  // deleted: an event without a text of its own
  e.kind = VORNUX_KIND_ITEM_DONE;
  // The text buffer still holds "x" from above, so the answer does not come from an empty buffer.
  EXPECT_FALSE(HasMessageText(e));
  EXPECT_EQ(ItemLine(e), "deleted /tmp/a.log");
  e.msg_id = VORNUX_MSG_JOB_END;
  e.kind = VORNUX_KIND_END;
  EXPECT_FALSE(HasMessageText(e));
  // An end event carries a summary object; the progress event above had no such key.
  EXPECT_EQ(EventJson(e, "t")["summary"]["outcome"], "done");
  // 29 is the length of the form passed to EventJson above: date 10, "T" 1, time with milliseconds
  // 12, offset 6.
  EXPECT_EQ(IsoNow().size(), 29u);
}

}  // namespace
}  // namespace vornu::cli
