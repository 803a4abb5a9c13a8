// Rules shown to people (tables, JSON) and progress read from messages.
#include <gtest/gtest.h>

#include <cstring>

#include "rule_flags.h"
#include "rule_view.h"

namespace vornu::cli {
namespace {

// Checks how rules are shown to people: a cleanup and a backup rule as table cells and as JSON,
// the padding of table columns, and texts that are not well formed. The rules start zeroed and get
// their texts through SetField, the size filter by way of its flag parser, so TableRow and ToJson
// are tested on values in their stored form.
ClearRule SampleClearRule() {
  ClearRule rule{};
  rule.id = 3;
  rule.enable = 1;
  rule.keep_days = 7;
  rule.disk_free = 20;
  rule.schedule.time = 300;
  SetField(rule.desc, "日志", "desc");
  SetField(rule.path, "/var/log/应用", "path");
  SetField(rule.ext, ".log,.tmp", "ext");
  SetField(rule.size_filter, ParseSizeRange("10K..20M"), "size");
  return rule;
}

TEST(RuleView, CleanupRuleReadsInWordsAndAsJson) {
  const ClearRule rule = SampleClearRule();
  EXPECT_EQ(TableRow(rule), (std::vector<std::string>{
                                "3", "clean", "yes", "daily 03:00", "日志", "/var/log/应用",
                                "ext .log,.tmp, older than 7d, size 10K..20M, min free 20%"}));
  const nlohmann::json json = ToJson(rule);
  EXPECT_EQ(json["id"], 3);
  EXPECT_EQ(json["kind"], "clean");
  EXPECT_EQ(json["path"], "/var/log/应用");
  EXPECT_EQ(json["enabled"], true);
  // In the units of the flags, so that it can be given back.
  EXPECT_EQ(json["size"], "10K..20M");
  EXPECT_EQ(json["older_than"], "7d");
  EXPECT_EQ(json["min_free"], "20%");
  EXPECT_EQ(json["at"], "03:00");
  // The schedule has a time but no interval, and no date filter was set; both must come out as
  // null, not as a zero or an empty text.
  EXPECT_TRUE(json["every"].is_null());
  EXPECT_TRUE(json["modified"].is_null());
}

TEST(RuleView, BackupRuleShowsItsPathsAndRetention) {
  // The zeroed fields are part of the test: enable 0 reads as "no" and keep_days 0 as "keep all".
  BackupRule rule{};
  rule.id = 4;
  rule.schedule.interval = 120;
  SetField(rule.desc, "db", "desc");
  SetField(rule.source, "/srv/db", "source");
  SetField(rule.target, "/backup", "target");
  EXPECT_EQ(TableRow(rule), (std::vector<std::string>{"4", "backup", "no", "every 2h", "db",
                                                      "/srv/db -> /backup", "keep all"}));
  EXPECT_EQ(ToJson(rule)["target"], "/backup");
  EXPECT_EQ(ToJson(rule)["every"], "2h");
  EXPECT_EQ(ToJson(rule)["keep_days"], "0");
}

TEST(RuleView, TableColumnsLineUpWithWideCharacters) {
  // 日志 takes four columns, though it is six bytes in UTF-8. The widest cell, abcde, takes five and
  // two blanks follow it, so 日志 is followed by three.
  const std::string table = FormatTable({"A", "B"}, {{"日志", "x"}, {"abcde", "y"}});
  EXPECT_EQ(table, "A      B\n日志   x\nabcde  y\n");
}

TEST(RuleView, UnterminatedOrInvalidTextsStayReadable) {
  ClearRule rule{};
  std::memset(rule.desc, 'a', sizeof rule.desc);  // no terminator within the field
  EXPECT_EQ(TableRow(rule)[4], std::string(32, 'a'));
  EXPECT_EQ(Utf8("ok\xFF"), "ok?");
}

}  // namespace
}  // namespace vornu::cli
