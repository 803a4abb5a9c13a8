// The command's flags turned into rule fields, and the fields in words.
#include "rule_flags.h"

#include <gtest/gtest.h>

#include <functional>

namespace vornu::cli {
namespace {

// Checks the flag parsers, the field writer and the functions that put stored rule values back
// into words. Two tables drive the parsers: one pairs a text with the value expected, compared as
// a string, the other pairs a refused text with the flag its FlagError must start with. The last
// test feeds some parser output straight to the describing functions, so both directions must
// agree on the stored form.
struct Accepted {
  std::function<std::string(const std::string&)> parse;
  const char* input;
  const char* expected;
};

// Lets parsers that give a number share one table with those that give a range as text. The parser
// is captured by value, so the returned function does not depend on this call's frame.
template <typename F>
std::function<std::string(const std::string&)> AsText(F parse) {
  return [parse](const std::string& text) { return std::to_string(parse(text)); };
}

// Times become hour * 100 + minute, so 9:05 is 905. Weekdays are bits from Monday at 1 to Sunday
// at 64, so mon,fri is 1 + 16 = 17. Sizes count in KB, so 20M is 20 * 1024 = 20480. An open lower
// end becomes 0, an open upper end the largest value: 2147483647 for sizes, 2359 for times.
TEST(RuleFlags, WordsBecomeTheRecordsValues) {
  const Accepted cases[] = {
      {AsText(ParseEvery), "15m", "15"},
      {AsText(ParseEvery), "2h", "120"},
      {AsText(ParseEvery), "1d", "1440"},
      {AsText(ParseEvery), "90", "90"},
      {AsText(ParseAt), "03:00", "300"},
      {AsText(ParseAt), "9:05", "905"},
      {AsText(ParseAt), "23:59", "2359"},
      {AsText(ParseDay), "31", "31"},
      {AsText(ParseWeekdays), "mon,fri", "17"},
      {AsText(ParseWeekdays), "Sat", "32"},
      {AsText(ParseWeekdays), "weekdays", "31"},
      {AsText(ParseWeekdays), "sat,sun", "96"},
      {AsText(ParseWeekdays), "monday,tuesday", "3"},
      {AsText(ParseOlderThan), "7d", "7"},
      {AsText(ParseOlderThan), "2w", "14"},
      {AsText(ParseOlderThan), "30", "30"},
      {ParseSizeRange, "10K..20M", "10,20480"},
      {ParseSizeRange, "..1G", "0,1048576"},
      {ParseSizeRange, "4k..", "4,2147483647"},
      {ParseSizeRange, "5KB..5KB", "5,5"},
      {ParseDateRange, "2024-01-01..2024-12-31", "20240101,20241231"},
      {ParseDateRange, "..2024-06-30", "0,20240630"},
      {ParseTimeRange, "08:00..18:00", "800,1800"},
      {ParseTimeRange, "22:00..", "2200,2359"},
      {AsText(ParseMinFree), "20%", "20"},
      {AsText(ParseMinFree), "95", "95"},
      {AsText(ParseDays), "0", "0"},
  };
  for (const Accepted& c : cases) EXPECT_EQ(c.parse(c.input), c.expected) << c.input;
}

// Some texts lie just past a limit: 1d is 1440 minutes and passes above, while 25h would be 1500.
// 3000G is 3145728000 KB, more than the 2147483647 used as the largest size.
TEST(RuleFlags, TextsThatDoNotFitAreRefusedWithTheFlagNamed) {
  const struct {
    // Returning void drops the result, so parsers of different return types fit one table.
    std::function<void(const std::string&)> parse;
    const char* input;
    const char* flag;
  } cases[] = {
      {ParseEvery, "0m", "--every"},
      {ParseEvery, "25h", "--every"},
      {ParseEvery, "5s", "--every"},
      {ParseEvery, "", "--every"},
      {ParseAt, "24:00", "--at"},
      {ParseAt, "3", "--at"},
      {ParseAt, "03:60", "--at"},
      {ParseAt, "-1:00", "--at"},
      {ParseDay, "32", "--day"},
      {ParseDay, "0", "--day"},

      {ParseWeekdays, "mon,xyz", "--weekdays"},
      {ParseWeekdays, ",", "--weekdays"},
      {ParseOlderThan, "0d", "--older-than"},
      {ParseOlderThan, "7y", "--older-than"},
      {ParseSizeRange, "20M..10K", "--size"},
      {ParseSizeRange, "10..20", "--size"},
      {ParseSizeRange, "10K", "--size"},
      {ParseSizeRange, "..", "--size"},
      {ParseSizeRange, "0K..0K", "--size"},
      {ParseSizeRange, "3000G..", "--size"},
      {ParseDateRange, "2024-13-01..", "--modified"},
      {ParseDateRange, "20240101..", "--modified"},
      {ParseTimeRange, "18:00..08:00", "--time"},
      {ParseMinFree, "4%", "--min-free"},
      {ParseMinFree, "96", "--min-free"},
      {ParseMinFree, "x", "--min-free"},
  };
  for (const auto& c : cases) {
    try {
      c.parse(c.input);
      ADD_FAILURE() << c.input << " was accepted";
    } catch (const FlagError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with(c.flag)) << c.input << ": " << error.what();
    }
  }
}

TEST(RuleFlags, FieldsTakeGbkAndRefuseWhatDoesNotFit) {
  // What counts is GBK bytes, two for each of these Chinese characters, plus the terminator: seven
  // letters fill the field, eight do not fit.
  char field[8];
  SetField(field, "日志", "--desc");
  EXPECT_STREQ(field, "\xC8\xD5\xD6\xBE");
  SetField(field, "1234567", "--desc");
  EXPECT_STREQ(field, "1234567");
  EXPECT_THROW(SetField(field, "12345678", "--desc"), FlagError);
  EXPECT_THROW(SetField(field, "日志日志", "--desc"), FlagError) << "8 GBK bytes";
}

TEST(RuleFlags, SchedulesAndFiltersReadBackInWords) {
  // The values are the interval in minutes, the day of the month, the weekday bits and the time;
  // all zero means daily at midnight.
  EXPECT_EQ(DescribeSchedule({15, 0, 0, 0}), "every 15m");
  EXPECT_EQ(DescribeSchedule({120, 0, 0, 0}), "every 2h");
  EXPECT_EQ(DescribeSchedule({0, 0, 0, 0}), "daily 00:00");
  EXPECT_EQ(DescribeSchedule({0, 5, 0, 930}), "day 5 09:30");
  EXPECT_EQ(DescribeSchedule({0, 0, 17, 300}), "mon,fri 03:00");
  EXPECT_EQ(DescribeSchedule({0, 0, 64, 0}), "sun 00:00");
  EXPECT_EQ(DescribeSizeRange(ParseSizeRange("10K..20M")), "10K..20M");
  EXPECT_EQ(DescribeSizeRange(ParseSizeRange("1G..")), "1G..");
  EXPECT_EQ(DescribeSizeRange("0,0"), "");
  EXPECT_EQ(DescribeSizeRange(""), "");
  EXPECT_EQ(DescribeDateRange(ParseDateRange("2024-01-01..2024-12-31")), "2024-01-01..2024-12-31");
  EXPECT_EQ(DescribeTimeRange("800,1800"), "08:00..18:00");
}

}  // namespace
}  // namespace vornu::cli
