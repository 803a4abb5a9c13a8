// The command's flags in the words people use, turned into the fields of the
// rule records. Every function throws FlagError with a message for the user
// when the text does not fit.
#ifndef VORNU_TOOLS_VORNU_RULE_FLAGS_H_
#define VORNU_TOOLS_VORNU_RULE_FLAGS_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "vornu.h"

namespace vornu::cli {

class FlagError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "15m", "2h", "1d" or plain minutes: 1..1440 minutes.
uint16_t ParseEvery(const std::string& text);
// "03:00" or "3:00": HHMM.
uint16_t ParseAt(const std::string& text);
// 1..31.
uint16_t ParseDay(const std::string& text);
// "mon,fri" (mon..sun, or "weekdays" for mon..fri): the weekday mask.
uint16_t ParseWeekdays(const std::string& text);
// "7d", "2w" or plain days.
uint32_t ParseOlderThan(const std::string& text);
// "10K..20M": the size filter text in kilobytes ("10,20480"). Either end may
// be left open.
std::string ParseSizeRange(const std::string& text);
// "2024-01-01..2024-12-31": the date filter text ("20240101,20241231").
std::string ParseDateRange(const std::string& text);
// "08:00..18:00": the time filter text ("800,1800").
std::string ParseTimeRange(const std::string& text);
// "20%" or "20": 5..95.
uint32_t ParseMinFree(const std::string& text);
// Plain non-negative days.
uint32_t ParseDays(const std::string& text);
// --keep-last N: 0 .. 100000.
uint32_t ParseKeepLast(const std::string& text);
// The upper mark of --min-free LOW%:HIGH% (0 for a single share, none
// without the flag); HIGH must lie above LOW.
std::optional<uint32_t> UpperFreeMark(const std::optional<std::string>& min_free);

// Copies UTF-8 text into a GBK field, refusing what does not fit.
template <size_t N>
void SetField(char (&field)[N], const std::string& utf8, const char* what);
void SetFieldBytes(char* field, size_t size, const std::string& utf8, const char* what);

template <size_t N>
void SetField(char (&field)[N], const std::string& utf8, const char* what) {
  SetFieldBytes(field, N, utf8, what);
}

// The schedule in words: "every 15m", "daily 03:00", "day 5 03:00",
// "mon,fri 03:00".
std::string DescribeSchedule(const VornuSchedule& schedule);
// A range filter text in words: "10K..20M", "2024-01-01..2024-12-31",
// "08:00..18:00"; empty for no filter.
std::string DescribeSizeRange(const std::string& filter);
std::string DescribeDateRange(const std::string& filter);
std::string DescribeTimeRange(const std::string& filter);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_RULE_FLAGS_H_
