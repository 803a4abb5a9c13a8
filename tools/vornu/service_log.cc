#include "service_log.h"

#include <algorithm>

#include "event_view.h"
#include "service.h"

namespace vornu::cli {

namespace {
constexpr int kError = 3;
constexpr int kWarning = 4;
constexpr int kInfo = 6;
constexpr int kDebug = 7;

bool DidNothing(const VornuxSummary& s) {
  return s.outcome == VORNUX_OUTCOME_DONE && s.files_deleted + s.dirs_deleted == 0 &&
         s.items_archived == 0;
}
}  // namespace

int PriorityOf(const VornuxEvent& event) {
  switch (event.kind) {
    case VORNUX_KIND_ERROR:
      return kError;
    case VORNUX_KIND_WARNING:
    case VORNUX_KIND_ITEM_SKIPPED:
      return kWarning;
    default:
      return kInfo;
  }
}

void ServiceLog::Info(const std::string& utf8) {
  std::lock_guard<std::mutex> hold(mutex_);
  Write(kInfo, utf8);
}

void ServiceLog::Event(const VornuxEvent& event) {
  if (!HasMessageText(event)) return;
  const int priority = PriorityOf(event);
  const std::string text = ShownText(event);
  std::lock_guard<std::mutex> hold(mutex_);
  const bool rule_start = event.kind == VORNUX_KIND_START && event.scope == VORNUX_SCOPE_RULE;
  const bool rule_end = event.kind == VORNUX_KIND_END && event.scope == VORNUX_SCOPE_RULE;
  if (rule_start) {
    Release(kInfo);  // a run that never said its end
    holding_ = true;
  }
  if (!holding_) {
    Write(priority, text);
    return;
  }
  held_.push_back({priority, text});
  if (rule_end) {
    Release(DidNothing(event.summary) ? kDebug : kInfo);
  } else if (held_.size() >= kHeldLines) {
    Release(kInfo);  // a run with this much to say did something
  }
}

void ServiceLog::Write(int priority, const std::string& text) {
  const std::string prefix = prefixed_ ? "<" + std::to_string(priority) + ">" : "";
  write_(prefix + Timestamp() + " " + text + "\n");
}

// Writes the held lines, none at a more urgent priority than floor says for
// quiet lines: information becomes debug for a run that did nothing, errors
// and warnings keep theirs.
void ServiceLog::Release(int floor) {
  for (const Held& line : held_) Write(line.priority == kInfo ? floor : line.priority, line.text);
  held_.clear();
  holding_ = false;
}

}  // namespace vornu::cli
