// How the command shows the module's events: the outcome of a job and its
// exit code, the summary line, the progress bar and the JSON form. All of it
// reads the event's fields; none of it looks at a message's wording.
#ifndef VORNU_TOOLS_VORNU_EVENT_VIEW_H_
#define VORNU_TOOLS_VORNU_EVENT_VIEW_H_

#include <cstdint>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "vornu_ext.h"

namespace vornu::cli {

// "done", "done with problems", "failed" or "interrupted".
std::string OutcomeName(uint32_t outcome);
// The exit code of a job that ended so (exit_codes.h).
int OutcomeExitCode(uint32_t outcome);

// "1.5 KiB": bytes for people (B, KiB, MiB, GiB, TiB).
std::string HumanBytes(uint64_t bytes);

enum class JobKind { kRun, kBackup, kRestore };

// The last line of run, backup and restore, e.g. "done: deleted 2 files
// (30 B), 0 directories; 0 skipped, 0 failed; 0.1 s".
std::string SummaryLine(const VornuxSummary& summary, JobKind kind);

// The one line of an item-done event for -v: "deleted PATH" (UTF-8).
std::string ItemLine(const VornuxEvent& event);

// A one-line bar of a progress event for a terminal of the given width, with
// the items and the bytes done so far.
std::string ProgressBar(const VornuxEvent& event, uint64_t bytes_done, int width);

// Whether messages are shown as the module writes them (Chinese): when the
// first of LC_ALL, LC_MESSAGES and LANG that is set names a zh_* locale.
// English otherwise.
bool ChineseLocale();
// The event's message as shown to a person, in UTF-8, in that language.
std::string ShownText(const VornuxEvent& event);

// Whether the table gives the event's message a text of its own for the
// message callback (false for item-done and job-end events).
bool HasMessageText(const VornuxEvent& event);

// The event as one JSON object: stable names, sizes in bytes, the time given
// (ISO 8601), texts in UTF-8.
nlohmann::json EventJson(const VornuxEvent& event, const std::string& iso_time);
nlohmann::json SummaryJson(const VornuxSummary& summary);

// Now, local time with its offset: "2026-12-24T11:44:14.123+00:00".
std::string IsoNow();
// A time in seconds, the same way without the milliseconds.
std::string IsoTime(time_t when);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_EVENT_VIEW_H_
