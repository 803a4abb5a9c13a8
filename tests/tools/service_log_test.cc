// The service's lines: syslog priorities by the event's kind, and a rule's
// run that did nothing told at debug priority.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "service_log.h"

namespace vornu::cli {
namespace {

// The same text in both languages: the lines do not depend on the locale.
VornuxEvent Event(uint32_t id, uint16_t kind, uint16_t scope, const char* english) {
  VornuxEvent e{};
  e.size = sizeof e;
  e.msg_id = id;
  e.kind = kind;
  e.scope = scope;
  std::strcpy(e.text, english);
  std::strcpy(e.english, english);
  return e;
}

// The priority prefixes of the lines written, and their texts after the time.
struct Written {
  std::vector<std::string> lines;
  std::string Priorities() const {
    std::string p;
    for (const std::string& line : lines) p += line.substr(0, 3);
    return p;
  }
};

TEST(ServiceLog, PrioritiesFollowKindsAndQuietRunsAreDebug) {
  const VornuxEvent start = Event(106, VORNUX_KIND_START, VORNUX_SCOPE_RULE, "start");
  const VornuxEvent scan = Event(107, VORNUX_KIND_PROGRESS, VORNUX_SCOPE_ITEM, "scan");
  const VornuxEvent failed = Event(115, VORNUX_KIND_ERROR, VORNUX_SCOPE_ITEM, "failed");
  const VornuxEvent skipped = Event(501, VORNUX_KIND_ITEM_SKIPPED, VORNUX_SCOPE_ITEM, "skip");
  const VornuxEvent deleted = Event(901, VORNUX_KIND_ITEM_DONE, VORNUX_SCOPE_ITEM, "deleted");
  VornuxEvent quiet_end = Event(109, VORNUX_KIND_END, VORNUX_SCOPE_RULE, "end");
  VornuxEvent busy_end = quiet_end;
  busy_end.summary.files_deleted = 1;
  VornuxEvent failed_end = quiet_end;
  failed_end.summary.outcome = VORNUX_OUTCOME_PROBLEMS;

  const struct {
    const char* name;
    std::vector<VornuxEvent> events;
    const char* priorities;
  } cases[] = {
      {"a run that found nothing", {start, scan, quiet_end}, "<7><7><7>"},
      {"a run that deleted", {start, scan, deleted, busy_end}, "<6><6><6>"},
      {"a run with a failed item", {start, failed, failed_end}, "<6><3><6>"},
      {"a skip outside a run", {skipped}, "<4>"},
  };
  for (const auto& c : cases) {
    Written written;
    ServiceLog log([&](const std::string& line) { written.lines.push_back(line); }, true);
    for (const VornuxEvent& e : c.events) log.Event(e);
    EXPECT_EQ(written.Priorities(), c.priorities) << c.name;
  }

  Written plain;
  ServiceLog terminal([&](const std::string& line) { plain.lines.push_back(line); }, false);
  terminal.Info("listening");
  ASSERT_EQ(plain.lines.size(), 1u);
  EXPECT_NE(plain.lines[0][0], '<');
  EXPECT_TRUE(plain.lines[0].ends_with(" listening\n"));

  // A long run is not held back to its end.
  Written many;
  ServiceLog busy([&](const std::string& line) { many.lines.push_back(line); }, true);
  busy.Event(start);
  for (size_t i = 0; i < ServiceLog::kHeldLines; ++i) busy.Event(scan);
  EXPECT_EQ(many.lines.size(), ServiceLog::kHeldLines + 1);
}

}  // namespace
}  // namespace vornu::cli
