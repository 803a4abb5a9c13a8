/*
 * Turns the stream of reported entries into the summaries that end events carry. BeginJob empties
 * two tallies and raises the job's serial; after that an entry with a scope is counted in both,
 * while the start of a rule empties the rule's tally alone. Account does this for an event to be
 * delivered and fills in its fields, and Count serves alone when there is no listener. The end of
 * a rule also leaves its outcome in rule_outcome_ until TakeRuleOutcome collects it.
 */
#include "event_channel.h"

namespace vornu {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

void EventChannel::Tally::Reset(uint32_t tick) {
  for (std::atomic<uint64_t>* counter :
       {&files_deleted, &dirs_deleted, &bytes_freed, &items_archived, &bytes_archived,
        &items_skipped, &items_failed}) {
    counter->store(0, kRelaxed);
  }
  start_tick.store(tick, kRelaxed);
  failed.store(false, kRelaxed);
  interrupted.store(false, kRelaxed);
}

void EventChannel::Tally::Count(const msg::Entry& entry, uint64_t bytes) {
  switch (entry.kind) {
    case VORNUX_KIND_ITEM_DONE:
      if (entry.index == msg::Index::kDeleted) {
        files_deleted.fetch_add(1, kRelaxed);
        bytes_freed.fetch_add(bytes, kRelaxed);
      } else if (entry.index == msg::Index::kDeletedDir) {
        dirs_deleted.fetch_add(1, kRelaxed);
      } else {
        items_archived.fetch_add(1, kRelaxed);
        bytes_archived.fetch_add(bytes, kRelaxed);
      }
      break;
    case VORNUX_KIND_ITEM_SKIPPED:
      items_skipped.fetch_add(1, kRelaxed);
      break;
    case VORNUX_KIND_ERROR:
      // A failed item leaves the rest of the job to go on; a failed job or
      // rule could not do its work.
      if (entry.scope == VORNUX_SCOPE_ITEM) {
        items_failed.fetch_add(1, kRelaxed);
      } else {
        failed.store(true, kRelaxed);
      }
      break;
    case VORNUX_KIND_END:
      if (entry.index == msg::Index::kInterrupted) interrupted.store(true, kRelaxed);
      // A rule that says it did not finish, with no item to blame, failed.
      if ((entry.index == msg::Index::kClearRuleIncomplete ||
           entry.index == msg::Index::kBackupRuleIncomplete) &&
          items_failed.load(kRelaxed) == 0 && items_skipped.load(kRelaxed) == 0) {
        failed.store(true, kRelaxed);
      }
      break;
    default:
      break;
  }
}

VornuxSummary EventChannel::Tally::Summary(uint32_t tick) const {
  VornuxSummary s{};
  s.files_deleted = files_deleted.load(kRelaxed);
  s.dirs_deleted = dirs_deleted.load(kRelaxed);
  s.bytes_freed = bytes_freed.load(kRelaxed);
  s.items_archived = items_archived.load(kRelaxed);
  s.bytes_archived = bytes_archived.load(kRelaxed);
  s.items_skipped = items_skipped.load(kRelaxed);
  s.items_failed = items_failed.load(kRelaxed);
  // Started at 0xFFFFFF00 and ended at 0x100, a run gives 0x200, which is 512 ms.
  s.duration_ms = tick - start_tick.load(kRelaxed);  // the tick wraps; the difference does not
  const uint64_t done = s.files_deleted + s.dirs_deleted + s.items_archived;
  // The first match wins, so an interrupted run is reported as such even if items failed. Without
  // a failed job or rule, two failed items and nothing done give FAILED, but two failed and one
  // deleted give PROBLEMS.
  if (interrupted.load(kRelaxed)) {
    s.outcome = VORNUX_OUTCOME_INTERRUPTED;
  } else if (failed.load(kRelaxed) || (s.items_failed > 0 && done == 0)) {
    s.outcome = VORNUX_OUTCOME_FAILED;
  } else if (s.items_failed > 0 || s.items_skipped > 0) {
    s.outcome = VORNUX_OUTCOME_PROBLEMS;
  } else {
    s.outcome = VORNUX_OUTCOME_DONE;
  }
  return s;
}

void EventChannel::BeginJob(uint32_t tick) {
  job_tally_.Reset(tick);
  rule_tally_.Reset(tick);
  job_.fetch_add(1);
}

void EventChannel::Count(const msg::Entry& entry, uint32_t tick, uint64_t bytes) {
  if (entry.scope == VORNUX_SCOPE_NONE) return;  // a rule check or change: no job's
  // Emptied before the entry is counted, so that nothing of the previous rule enters this one's
  // summary.
  if (entry.kind == VORNUX_KIND_START && entry.scope == VORNUX_SCOPE_RULE) rule_tally_.Reset(tick);
  job_tally_.Count(entry, bytes);
  rule_tally_.Count(entry, bytes);
  // Taken after the end entry is counted, as that entry itself may mark the rule failed or
  // interrupted.
  if (entry.kind == VORNUX_KIND_END && entry.scope == VORNUX_SCOPE_RULE) {
    rule_outcome_.store(static_cast<int32_t>(rule_tally_.Summary(tick).outcome));
  }
}

void EventChannel::Account(const msg::Entry& entry, uint32_t tick, VornuxEvent& event) {
  if (entry.kind == VORNUX_KIND_ERROR) event.result = VORNU_FAIL;
  if (entry.scope == VORNUX_SCOPE_NONE) return;
  event.job = job_.load();
  // Must come before Summary, for the same reason.
  Count(entry, tick, event.bytes);
  if (entry.kind == VORNUX_KIND_END) {
    event.summary = (entry.scope == VORNUX_SCOPE_RULE ? rule_tally_ : job_tally_).Summary(tick);
  }
}

}  // namespace vornu
