/*
 * Turns the service's events and job summaries into what the client shows: lines of text, a
 * progress bar, JSON and exit codes. The text and JSON forms share the same outcome names, and
 * EventJson nests SummaryJson in the event that ends a job. Codes from the service that have no
 * entry here become "unknown" or a failure instead of stopping the client. The one state kept is
 * the language that ShownText picks on its first call.
 */
#include "event_view.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include "exit_codes.h"
#include "host_system.h"
#include "messages.h"
#include "rule_view.h"

namespace vornu::cli {

namespace {

const char* KindName(uint16_t kind) {
  // Indexed by the numeric kind, so the order must follow the VORNUX_KIND values; a number past
  // the end gives "unknown".
  static const char* const kNames[] = {"info",         "start",   "progress", "item_done",
                                       "item_skipped", "warning", "error",    "end"};
  return kind < std::size(kNames) ? kNames[kind] : "unknown";
}

const char* ScopeName(uint16_t scope) {
  static const char* const kNames[] = {"none", "job", "rule", "item"};
  return scope < std::size(kNames) ? kNames[scope] : "unknown";
}

std::string Plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string OutcomeName(uint32_t outcome) {
  switch (outcome) {
    case VORNUX_OUTCOME_DONE:
      return "done";
    case VORNUX_OUTCOME_PROBLEMS:
      return "done with problems";
    case VORNUX_OUTCOME_FAILED:
      return "failed";
    case VORNUX_OUTCOME_INTERRUPTED:
      return "interrupted";
    default:
      return "unknown";
  }
}

int OutcomeExitCode(uint32_t outcome) {
  switch (outcome) {
    case VORNUX_OUTCOME_DONE:
      return kExitDone;
    case VORNUX_OUTCOME_PROBLEMS:
      return kExitProblems;
    case VORNUX_OUTCOME_INTERRUPTED:
      return kExitInterrupted;
    // An outcome without a case here counts as failed, so a calling script never takes it for
    // success.
    default:
      return kExitFailed;
  }
}

std::string HumanBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so the index stays inside kUnits and larger values just grow: 1536
  // bytes give "1.5 KiB", 2048 TiB give "2048.0 TiB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string SummaryLine(const VornuxSummary& s, JobKind kind) {
  std::string line = OutcomeName(s.outcome) + ": ";
  const std::string items =
      Plural(s.items_archived, "item", "items") + " (" + HumanBytes(s.bytes_archived) + ")";
  if (kind == JobKind::kBackup) {
    line += "archived " + items;
  } else if (kind == JobKind::kRestore) {
    line += "restored " + items;
  } else {
    line += "deleted " + Plural(s.files_deleted, "file", "files") + " (" +
            HumanBytes(s.bytes_freed) + "), " + Plural(s.dirs_deleted, "directory", "directories");
    // For the other kinds of job archiving is a side result, named only when something was
    // archived.
    if (s.items_archived > 0) line += "; archived " + items;
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(s.duration_ms) / 1000.0);
  line += "; " + std::to_string(s.items_skipped) + " skipped, " + std::to_string(s.items_failed) +
          " failed; " + seconds;
  return line;
}

std::string ItemLine(const VornuxEvent& event) {
  // The message id chooses the verb; an id not matched below keeps "done".
  const char* verb = "done";
  if (event.msg_id == msg::kDeleted.id || event.msg_id == msg::kDeletedDir.id) verb = "deleted";
  if (event.msg_id == msg::kArchived.id) verb = "archived";
  if (event.msg_id == msg::kRestored.id) verb = "restored";
  return std::string(verb) + " " + Utf8(event.path);
}

std::string ProgressBar(const VornuxEvent& event, uint64_t bytes_done, int width) {
  // A total of at least 1 keeps the division below from dividing by zero, and clamping done to
  // 0..total keeps both string lengths from going negative. A total of 0 therefore shows as "0/1".
  const int64_t total = std::max<int64_t>(event.total, 1);
  const int64_t done = std::clamp<int64_t>(event.done, 0, total);
  const std::string count = " " + std::to_string(done) + "/" + std::to_string(total) + " items, " +
                            HumanBytes(bytes_done);
  // The bar takes what the count leaves of width, less 4 for the two brackets and two spare
  // columns, within 10 to 40. With width 50 and a count of 20 characters it is 26 wide, and 5 of
  // 20 items fill 26 * 5 / 20 = 6 cells. The lower limit wins on a narrow terminal, where the line
  // can then be longer than width.
  const int bar = std::max(10, std::min(40, width - static_cast<int>(count.size()) - 4));
  const int filled = static_cast<int>(bar * done / total);
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(bar - filled), '.') + "]" + count;
}

bool ChineseLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // The first variable found decides, even against Chinese: LC_ALL=C hides LANG=zh_CN. The
    // system language is asked only when none of the three is found.
    if (const std::optional<std::string> value = Environment(name)) return value->starts_with("zh");
  }
  return SystemLanguage().starts_with("zh");
}

std::string ShownText(const VornuxEvent& event) {
  // Evaluated once, on the first call, even if several threads arrive together; later changes to
  // the environment have no effect.
  static const bool chinese = ChineseLocale();
  return Utf8(chinese ? event.text : event.english);
}

bool HasMessageText(const VornuxEvent& event) {
  const msg::Entry* entry = msg::Find(event.msg_id);
  // For a known id the message table decides, whatever text the event carries; an unknown id
  // counts when its text isn't empty.
  return entry != nullptr ? !entry->event_only : event.text[0] != '\0';
}

nlohmann::json SummaryJson(const VornuxSummary& s) {
  // A braced list made up only of pairs that start with a string becomes a JSON object, not an
  // array.
  return {{"outcome", OutcomeName(s.outcome)},  {"files_deleted", s.files_deleted},
          {"dirs_deleted", s.dirs_deleted},     {"bytes_freed", s.bytes_freed},
          {"items_archived", s.items_archived}, {"bytes_archived", s.bytes_archived},
          {"items_skipped", s.items_skipped},   {"items_failed", s.items_failed},
          {"duration_ms", s.duration_ms}};
}

nlohmann::json EventJson(const VornuxEvent& e, const std::string& iso_time) {
  nlohmann::json json = {{"time", iso_time},
                         {"job", e.job},
                         {"id", e.msg_id},
                         {"kind", KindName(e.kind)},
                         {"scope", ScopeName(e.scope)},
                         {"rule", e.rule_id},
                         {"result", e.result},
                         {"done", e.done},
                         {"total", e.total},
                         {"bytes", e.bytes},
                         {"path", Utf8(e.path)},
                         {"text", Utf8(e.text)},
                         {"english", Utf8(e.english)}};
  // Only an end event gets the "summary" key, so readers must expect it to be absent from the
  // others.
  if (e.kind == VORNUX_KIND_END) json["summary"] = SummaryJson(e.summary);
  return json;
}

namespace {

// "2026-12-24T11:44:14" and "+00:00" of a local time.
std::pair<std::string, std::string> IsoParts(time_t when) {
  const tm local = LocalTime(when);
  char date[40];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const int offset = UtcOffsetMinutes(when);
  // The sign is split off first because / and % would both carry it into the fields: -210 minutes
  // gives 3 and 30, printed as "-03:30".
  const int magnitude = offset < 0 ? -offset : offset;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return {date, zone};
}

}  // namespace

std::string IsoNow() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The part of now beyond the whole seconds, from the same clock reading as the date so that the
  // two agree; 7 ms prints as ".007".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now - std::chrono::system_clock::from_time_t(seconds))
                          .count();
  const auto [date, offset] = IsoParts(seconds);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
  return date + fraction + offset;
}

std::string IsoTime(time_t when) {
  const auto [date, offset] = IsoParts(when);
  return date + offset;
}

}  // namespace vornu::cli
