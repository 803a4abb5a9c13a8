// The event side of the message channel: the event callback, the serial of
// the worker job and the tallies that make each end event's summary.
#ifndef VORNU_REPORT_EVENT_CHANNEL_H_
#define VORNU_REPORT_EVENT_CHANNEL_H_

#include <atomic>
#include <cstdint>

#include "messages.h"
#include "vornu_ext.h"

namespace vornu {

class EventChannel {
 public:
  // Stores the callback and its context; the caller applies the busy rule.
  void Register(VornuxEventCallback callback, void* context) {
    context_.store(context);
    callback_.store(callback);
  }

  // A worker job begins: a new serial, empty tallies, the clock started.
  // Called on the thread that claims the worker, before its first event.
  void BeginJob(uint32_t tick);

  // The serial of the job that runs now or ran last; 0 before the first.
  uint32_t job() const { return job_.load(); }

  // Fills the job, result and summary fields of an event of `entry` and
  // counts it. Any thread; the worker's events are counted as they come, a
  // stop request from another thread only marks the job interrupted.
  void Account(const msg::Entry& entry, uint32_t tick, VornuxEvent& event);

  // The outcome (VORNUX_OUTCOME_*) of the rule's run that ended since the
  // last call, or -1 when none ended; the worker's own thread.
  int32_t TakeRuleOutcome() { return rule_outcome_.exchange(-1); }

  // Counts an event of `entry` (bytes: its item's) as Account does, for an
  // event that nobody is given. tick: needed for start and end events only.
  void Count(const msg::Entry& entry, uint32_t tick, uint64_t bytes);

  // Whether an event callback is registered.
  bool listened() const { return callback_.load() != nullptr; }

  // Hands the event to the callback, if one is registered.
  void Deliver(const VornuxEvent& event) const {
    if (VornuxEventCallback callback = callback_.load()) callback(&event, context_.load());
  }

 private:
  struct Tally {
    std::atomic<uint64_t> files_deleted{0}, dirs_deleted{0}, bytes_freed{0};
    std::atomic<uint64_t> items_archived{0}, bytes_archived{0};
    std::atomic<uint64_t> items_skipped{0}, items_failed{0};
    std::atomic<uint32_t> start_tick{0};
    std::atomic<bool> failed{false}, interrupted{false};

    void Reset(uint32_t tick);
    void Count(const msg::Entry& entry, uint64_t bytes);
    VornuxSummary Summary(uint32_t tick) const;
  };

  std::atomic<VornuxEventCallback> callback_{nullptr};
  std::atomic<void*> context_{nullptr};
  std::atomic<uint32_t> job_{0};
  Tally job_tally_;
  Tally rule_tally_;
  std::atomic<int32_t> rule_outcome_{-1};
};

}  // namespace vornu

#endif  // VORNU_REPORT_EVENT_CHANNEL_H_
