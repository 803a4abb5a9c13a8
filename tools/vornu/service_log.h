// The service's own output: one line per message, in the reader's language,
// with a syslog priority prefix when it goes to the journal (or any other
// file or pipe) so that the journal can filter it: <3> errors, <4> warnings
// and skipped items, <6> information, <7> the lines of a rule's run that
// found nothing to do (a retention pass every minute, say).
#ifndef VORNU_TOOLS_VORNU_SERVICE_LOG_H_
#define VORNU_TOOLS_VORNU_SERVICE_LOG_H_

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vornu_ext.h"

namespace vornu::cli {

class ServiceLog {
 public:
  // write gets each whole line, newline included; prefixed: whether lines
  // carry the priority prefix.
  ServiceLog(std::function<void(const std::string&)> write, bool prefixed)
      : write_(std::move(write)), prefixed_(prefixed) {}

  // A line of the service itself, at information priority.
  void Info(const std::string& utf8);
  // A module event: its text when it has one. The lines of a rule's run are
  // held back until its end (up to a few dozen), to be told at debug
  // priority when the run did nothing.
  void Event(const VornuxEvent& event);

  static constexpr size_t kHeldLines = 64;

 private:
  struct Held {
    int priority;
    std::string text;
  };
  void Write(int priority, const std::string& text);
  void Release(int floor);

  std::function<void(const std::string&)> write_;
  const bool prefixed_;
  std::mutex mutex_;
  bool holding_ = false;
  std::vector<Held> held_;
};

// The syslog priority of an event's line.
int PriorityOf(const VornuxEvent& event);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_SERVICE_LOG_H_
