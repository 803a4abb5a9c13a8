// Cleanup execution end to end, on every platform: real trees with set
// modification times, each rule run by hand through the exports.
#include "cleanup_fixture.h"

namespace vornu_test {
namespace {

// A file goes when its day plus keep_days lies before today, in line with the AddDays arithmetic.
// With 1, yesterday's file comes out at today and stays; the one from two days ago comes out at
// yesterday and goes.
TEST_F(CleanupTest, KeepDaysOneKeepsYesterdayAndDeletesTwoDaysAgo) {
  MakeFile(Dir() / "today.log", 10, NoonDaysAgo(0));
  MakeFile(Dir() / "yesterday.log", 10, NoonDaysAgo(1));
  MakeFile(Dir() / "two_days.log", 10, NoonDaysAgo(2));
  MakeFile(Dir() / "old.log", 10, NoonDaysAgo(400));
  ClearRule rule = Rule();
  rule.keep_days = 1;
  const std::vector<std::string> messages = RunByHand(rule);
  EXPECT_EQ(Left(), (std::set<std::string>{"today.log", "yesterday.log"}));

  const std::string path = Dir().string();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages.front(), Utf8ToGbk("手动执行 ID:1"));
  EXPECT_EQ(messages[1], Utf8ToGbk("执行清理规则:1(tidy)"));
  EXPECT_EQ(messages[2], Utf8ToGbk("正在扫描:" + path));
  // Oldest first: the 400-day-old file is number 1 and the two-day-old one number 2. The total is
  // 4, so it also counts the two files that stay.
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("正在清理 1/4 " + (Dir() / "old.log").string())));
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("正在清理 2/4 " + (Dir() / "two_days.log").string())));
  EXPECT_TRUE(Contains(messages, Utf8ToGbk("正在扫描:" + (Dir() / "today.log").string())));
  EXPECT_EQ(messages[messages.size() - 2], Utf8ToGbk("清理规则:1(tidy) 执行完成."));
  EXPECT_EQ(messages.back(), Utf8ToGbk("手动执行完成."));
}

TEST_F(CleanupTest, KeepDaysOfTwoToThe31OrMoreSelectsEverythingBeforeToday) {
  MakeFile(Dir() / "today", 1, NoonDaysAgo(0));
  MakeFile(Dir() / "yesterday", 1, NoonDaysAgo(1));
  ClearRule rule = Rule();
  // From 2^31 up the count acts as zero days, not as billions: yesterday plus 0 is before today
  // and goes, today plus 0 is not and stays.
  rule.keep_days = 0xFFFFFFFFu;  // a host passing -1
  RunByHand(rule);
  EXPECT_EQ(Left(), (std::set<std::string>{"today"}));
}

TEST_F(CleanupTest, ExtIsACaseSensitiveSubstringOfTheName) {
  const time_t now = NoonDaysAgo(0);
  for (const char* name : {"a.log.1", "A.LOG", "b.tmp", "c.txt", "x.logger", "tmp"}) {
    MakeFile(Dir() / name, 5, now);
  }
  MakeFile(Dir() / "dir.log" / "inner.txt", 5, now);  // a directory name never matches
  ClearRule rule = Rule();
  // The empty parts between the commas must be dropped, since an empty string is a substring of
  // any name and would select all files. The part .log finds a.log.1 and x.logger; tmp stays
  // because it lacks the dot.
  SetText(rule.ext, ",.log,,.tmp,");
  RunByHand(rule);
  EXPECT_EQ(Left(),
            (std::set<std::string>{"A.LOG", "c.txt", "tmp", "dir.log", "dir.log/inner.txt"}));
}

TEST_F(CleanupTest, SizeFilterIsInclusiveInKilobytes) {
  const time_t now = NoonDaysAgo(0);
  MakeFile(Dir() / "s1023", 1023, now);
  MakeFile(Dir() / "s1024", 1024, now);
  MakeFile(Dir() / "s2048", 2048, now);
  MakeFile(Dir() / "s2049", 2049, now);
  ClearRule rule = Rule();
  // The bounds act on bytes, from 1 * 1024 to 2 * 1024. Rounding sizes down to kilobytes first
  // would give 2 for the 2049-byte file and delete it.
  SetText(rule.size_filter, "1,2");
  RunByHand(rule);
  EXPECT_EQ(Left(), (std::set<std::string>{"s1023", "s2049"}));
}

TEST_F(CleanupTest, DateAndTimeFiltersAreInclusive) {
  const auto at = LocalAt;
  MakeFile(Dir() / "d0309", 1, at(2024, 3, 9, 10, 0));
  MakeFile(Dir() / "d0310", 1, at(2024, 3, 10, 10, 0));
  MakeFile(Dir() / "d0312", 1, at(2024, 3, 12, 10, 0));
  MakeFile(Dir() / "d0313", 1, at(2024, 3, 13, 10, 0));
  ClearRule by_date = Rule();
  SetText(by_date.date_filter, "20240310,20240312");
  RunByHand(by_date);
  EXPECT_EQ(Left(), (std::set<std::string>{"d0309", "d0313"}));

  MakeFile(Dir("times") / "t0759", 1, at(2024, 3, 9, 7, 59));
  MakeFile(Dir("times") / "t0800", 1, at(2024, 3, 9, 8, 0));
  MakeFile(Dir("times") / "t1730", 1, at(2024, 3, 9, 17, 30));
  MakeFile(Dir("times") / "t1731", 1, at(2024, 3, 9, 17, 31));
  ClearRule by_time = MakeClearRule("times");
  by_time.keep_days = 0;
  // Hours times 100 plus minutes, without a leading zero: 800 is 08:00. The files at 759 and 1731
  // lie one minute outside either end.
  SetText(by_time.time_filter, "800,1730");
  RunByHand(by_time);
  EXPECT_EQ(Left("times"), (std::set<std::string>{"t0759", "t1731"}));
}

TEST_F(CleanupTest, EveryFilterMustSelect) {
  const time_t old = NoonDaysAgo(10);
  const time_t recent = NoonDaysAgo(0);
  MakeFile(Dir() / "old_big.log", 4096, old);     // all pass
  MakeFile(Dir() / "old_small.log", 10, old);     // size fails
  MakeFile(Dir() / "new_big.log", 4096, recent);  // age fails
  MakeFile(Dir() / "old_big.txt", 4096, old);     // ext fails
  MakeFile(Dir() / "sub" / "deep_old_big.log", 4096, old);
  ClearRule rule = Rule();
  rule.keep_days = 5;
  SetText(rule.ext, ".log");
  SetText(rule.size_filter, "2,100");
  RunByHand(rule);
  // sub stays although its one file was deleted: a directory that held bytes outlives the run, as
  // full/ does in the next test.
  EXPECT_EQ(Left(), (std::set<std::string>{"old_small.log", "new_big.log", "old_big.txt", "sub"}));
}

TEST_F(CleanupTest, EmptyDirectoriesGoZeroByteFilesTheFiltersRejectStay) {
  const time_t now = NoonDaysAgo(0);
  fs::create_directories(Dir() / "empty");
  fs::create_directories(Dir() / "nested" / "a" / "b");
  MakeFile(Dir() / "zero" / "keep.txt", 0, now);      // rejected: stays, and so does zero/
  MakeFile(Dir() / "zero_log" / "gone.log", 0, now);  // selected: goes, then its directory
  MakeFile(Dir() / "full" / "gone.log", 100, now);    // selected; full/ had size: kept
  ClearRule rule = Rule();
  SetText(rule.ext, ".log");
  RunByHand(rule);
  // The nested chain vanishes whole, which takes removal from the deepest directory upwards, as a
  // directory must be empty before it can go.
  EXPECT_EQ(Left(), (std::set<std::string>{"zero", "zero/keep.txt", "full"}));
}

}  // namespace
}  // namespace vornu_test
