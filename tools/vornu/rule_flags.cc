/*
 * Turns flag texts into the numbers and filter texts of the rule records, and stored values back
 * into words. The parsers are layered: ToNumber takes bare decimal digits, Number adds an error
 * naming the flag, and the helpers for units, clock times, sizes and dates cut their text up and
 * pass the pieces to Number. Range parsers split at "..", fill an open end with the lowest or
 * highest value and join both as "low,high" in RangeText. The Describe functions read that form
 * back through ParseFilterText. No state is kept between calls.
 */
#include "rule_flags.h"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "kelpra.h"

namespace vornu::cli {

namespace {

// Also stands for an open upper end of a size range; DescribeSizeRange shows it as nothing.
constexpr int64_t kMaxRangeValue = 2147483647;  // range filters are signed 32-bit

std::string Quote(std::string_view text) { return "'" + std::string(text) + "'"; }

// A whole decimal number, nothing else.
bool ToNumber(std::string_view text, int64_t& value) {
  // Twelve characters at most leave room for the unit factors: 999999999999 times 1048576 is about
  // 1.05e18, well inside int64_t.
  if (text.empty() || text.size() > 12) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first foreign character, so "12x" is caught by ptr == end; it does
  // accept a minus sign, so "-5" is caught by the sign test.
  return ec == std::errc() && ptr == end && value >= 0;
}

int64_t Number(std::string_view text, std::string_view flag) {
  int64_t value = 0;
  if (!ToNumber(text, value)) {
    throw FlagError(std::string(flag) + ": " + Quote(text) + " is not a number");
  }
  return value;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A number with an optional one-letter unit, e.g. "15m", "2w"; without a
// unit the number is taken as it is.
struct Unit {
  char letter;
  int64_t factor;
};

int64_t NumberWithUnit(const std::string& text, std::string_view flag,
                       std::initializer_list<Unit> units, const char* unit_names) {
  std::string_view digits = text;
  int64_t factor = 1;
  if (!digits.empty() && std::isalpha(static_cast<unsigned char>(digits.back()))) {
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(digits.back())));
    // Zero marks a letter that units does not list, so no unit may have the factor 0. For "2w"
    // with w as 7 the factor becomes 7, the digits "2", and the result 14. Limits are left to the
    // caller.
    factor = 0;
    for (const Unit& unit : units) {
      if (unit.letter == letter) factor = unit.factor;
    }
    if (factor == 0) {
      throw FlagError(std::string(flag) + ": " + Quote(text) + " needs a unit " + unit_names);
    }
    digits.remove_suffix(1);
  }
  return Number(digits, flag) * factor;
}

// Splits "a..b" into its two ends.
std::pair<std::string_view, std::string_view> SplitRange(std::string_view text,
                                                         std::string_view flag) {
  const size_t dots = text.find("..");
  // A second ".." is refused, as in "1..2..3". The search resumes behind the first pair, so
  // "1...3" passes here with ".3" as its high end, which the parser of that end then refuses.
  if (dots == std::string_view::npos || text.find("..", dots + 2) != std::string_view::npos) {
    throw FlagError(std::string(flag) + ": " + Quote(text) + " is not a range LOW..HIGH");
  }
  // Both ends are views into text, which must outlive them.
  std::string_view low = text.substr(0, dots);
  std::string_view high = text.substr(dots + 2);
  if (low.empty() && high.empty()) {
    throw FlagError(std::string(flag) + ": " + Quote(text) + " has neither end");
  }
  return {low, high};
}

std::string RangeText(int64_t low, int64_t high, std::string_view flag, std::string_view text) {
  // Equal ends are allowed, reversed ones are not, so a time range cannot cross midnight:
  // 22:00..06:00 compares 2200 with 600.
  if (low > high) throw FlagError(std::string(flag) + ": " + Quote(text) + " runs backwards");
  // "0,0" reads as no filter in ParseFilterText; storing it would drop the condition without a
  // word.
  if (low == 0 && high == 0) throw FlagError(std::string(flag) + ": " + Quote(text) + " is empty");
  return std::to_string(low) + "," + std::to_string(high);
}

// "HH:MM" as HHMM.
int64_t ClockTime(std::string_view text, std::string_view flag) {
  const size_t colon = text.find(':');
  // The hour may have one or two characters, the minute must have two: "3:00" passes with the
  // colon at 1 and size 4, "3:5" does not.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || text.size() != colon + 3) {
    throw FlagError(std::string(flag) + ": " + Quote(text) + " is not a time HH:MM");
  }
  const int64_t hour = Number(text.substr(0, colon), flag);
  const int64_t minute = Number(text.substr(colon + 1), flag);
  if (hour > 23 || minute > 59) {
    throw FlagError(std::string(flag) + ": " + Quote(text) + " is not a time of day");
  }
  // Hours and minutes sit side by side in decimal, so 14:30 becomes 1430, and later times still
  // compare as larger.
  return hour * 100 + minute;
}

// "10K", "20M", "1G" in kilobytes.
int64_t Kilobytes(std::string_view text, std::string_view flag) {
  std::string unit;
  while (!text.empty() && std::isalpha(static_cast<unsigned char>(text.back()))) {
    // Letters are taken off the end one by one and put in front, which keeps their order: "20mb"
    // leaves "20" and the unit "MB".
    unit.insert(unit.begin(),
                static_cast<char>(std::toupper(static_cast<unsigned char>(text.back()))));
    text.remove_suffix(1);
  }
  // Stays 0 for an unknown unit and for none at all, so a bare "20" is refused. KB and KIB mean
  // the same; the steps are 1024 throughout.
  int64_t factor = 0;
  if (unit == "K" || unit == "KB" || unit == "KIB") factor = 1;
  if (unit == "M" || unit == "MB" || unit == "MIB") factor = 1024;
  if (unit == "G" || unit == "GB" || unit == "GIB") factor = 1024 * 1024;
  if (factor == 0) {
    throw FlagError(std::string(flag) + ": size " + Quote(std::string(text) + unit) +
                    " needs a unit K, M or G");
  }
  const int64_t value = Number(text, flag) * factor;
  // 2047G is 2146435072 and fits; 2048G is 2147483648, one too many.
  if (value > kMaxRangeValue) throw FlagError(std::string(flag) + ": size too large");
  return value;
}

// "2024-01-31" as YYYYMMDD.
int64_t CalendarDate(std::string_view text, std::string_view flag) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
    throw FlagError(std::string(flag) + ": " + Quote(text) + " is not a date YYYY-MM-DD");
  }
  const int64_t year = Number(text.substr(0, 4), flag);
  const int64_t month = Number(text.substr(5, 2), flag);
  const int64_t day = Number(text.substr(8, 2), flag);
  if (month < 1 || month > 12 || day < 1 || day > 31) {
    throw FlagError(std::string(flag) + ": " + Quote(text) + " is not a date");
  }
  // The year weighs most and the day least, so comparing the plain numbers orders dates, as
  // RangeText needs: 2024-01-31 gives 20240131.
  return year * 10000 + month * 100 + day;
}

bool ParseFilterText(const std::string& filter, int64_t& low, int64_t& high) {
  const size_t comma = filter.find(',');
  // A text without a comma, such as an empty field, counts as no filter, and so does "0,0"; the
  // Describe functions then return an empty text.
  if (comma == std::string::npos) return false;
  char* end = nullptr;
  // strtoll stops at the comma, which ends the low value; the high one is read from the character
  // after it.
  low = std::strtoll(filter.c_str(), &end, 10);
  high = std::strtoll(filter.c_str() + comma + 1, &end, 10);
  return !(low == 0 && high == 0);
}

std::string TwoDigits(int64_t value) { return (value < 10 ? "0" : "") + std::to_string(value); }

std::string SizeWords(int64_t kilobytes) {
  // Picks the largest unit that divides evenly, so nothing is rounded: 20480 becomes 20M, 1536
  // stays 1536K. Zero divides by anything and is kept out, giving 0K.
  if (kilobytes != 0 && kilobytes % (1024 * 1024) == 0) {
    return std::to_string(kilobytes / (1024 * 1024)) + "G";
  }
  if (kilobytes != 0 && kilobytes % 1024 == 0) return std::to_string(kilobytes / 1024) + "M";
  return std::to_string(kilobytes) + "K";
}

// Bit 0 Monday .. bit 5 Saturday, bit 6 Sunday.
const char* const kWeekdayNames[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr int kWeekdayCount = 7;

}  // namespace

uint16_t ParseEvery(const std::string& text) {
  const int64_t minutes =
      NumberWithUnit(text, "--every", {{'m', 1}, {'h', 60}, {'d', 1440}}, "m, h or d");
  // Checked after the unit is applied, so 24h and 1d both pass as 1440 and 25h fails as 1500. An
  // interval of 0 must not get through: DescribeSchedule takes it for a calendar schedule.
  if (minutes < 1 || minutes > 1440) {
    throw FlagError("--every: " + Quote(text) + " must lie between 1m and 24h");
  }
  return static_cast<uint16_t>(minutes);
}

uint16_t ParseAt(const std::string& text) { return static_cast<uint16_t>(ClockTime(text, "--at")); }

uint16_t ParseDay(const std::string& text) {
  const int64_t day = Number(text, "--day");
  if (day < 1 || day > 31) throw FlagError("--day: " + Quote(text) + " must lie between 1 and 31");
  return static_cast<uint16_t>(day);
}

uint16_t ParseWeekdays(const std::string& text) {
  uint16_t mask = 0;
  size_t start = 0;
  const std::string lower = Lower(text);
  while (start <= lower.size()) {
    // Without a further comma the piece runs to the end, and start then lies one past the size,
    // which ends the loop. "mon,fri" sets bits 0 and 4, a mask of 17.
    const size_t comma = std::min(lower.find(',', start), lower.size());
    const std::string name = lower.substr(start, comma - start);
    start = comma + 1;
    // Empty pieces are skipped, so "mon,,fri" and a trailing comma do no harm.
    if (name.empty()) continue;
    if (name == "weekdays") {
      // Bits 0 to 4, Monday to Friday; other names in the list add to them, so "weekdays,sat"
      // gives 0x3F.
      mask |= 0x1F;
      continue;
    }
    bool known = false;
    for (int bit = 0; bit < kWeekdayCount; ++bit) {
      // Names longer than three letters are matched by their first three, so "monday" and "tues"
      // work.
      if (name == kWeekdayNames[bit] ||
          (name.size() > 3 && std::string_view(kWeekdayNames[bit]) == name.substr(0, 3))) {
        mask |= static_cast<uint16_t>(1u << bit);
        known = true;
      }
    }
    if (!known) {
      throw FlagError("--weekdays: " + Quote(name) +
                      (name.starts_with("sun")
                           ? " cannot be chosen: weekday rules never run on Sunday"
                           : " is not a weekday (mon..sat)"));
    }
  }
  // A mask of 0 would read as a daily schedule in DescribeSchedule, so "" and "," are refused.
  if (mask == 0) throw FlagError("--weekdays: no weekday given");
  return mask;
}

uint32_t ParseOlderThan(const std::string& text) {
  const int64_t days = NumberWithUnit(text, "--older-than", {{'d', 1}, {'w', 7}}, "d or w");
  // Zero days is refused because ApplyClean stores 0 when an empty text removes the condition.
  if (days < 1 || days > 100000) {
    throw FlagError("--older-than: " + Quote(text) + " must be at least one day");
  }
  return static_cast<uint32_t>(days);
}

std::string ParseSizeRange(const std::string& text) {
  const auto [low, high] = SplitRange(text, "--size");
  // An open end becomes a number: "..20M" gives "0,20480" and "10K.." gives "10,2147483647".
  const int64_t lo = low.empty() ? 0 : Kilobytes(low, "--size");
  const int64_t hi = high.empty() ? kMaxRangeValue : Kilobytes(high, "--size");
  return RangeText(lo, hi, "--size", text);
}

std::string ParseDateRange(const std::string& text) {
  const auto [low, high] = SplitRange(text, "--modified");
  const int64_t lo = low.empty() ? 0 : CalendarDate(low, "--modified");
  const int64_t hi = high.empty() ? 99991231 : CalendarDate(high, "--modified");
  return RangeText(lo, hi, "--modified", text);
}

std::string ParseTimeRange(const std::string& text) {
  const auto [low, high] = SplitRange(text, "--time");
  const int64_t lo = low.empty() ? 0 : ClockTime(low, "--time");
  const int64_t hi = high.empty() ? 2359 : ClockTime(high, "--time");
  return RangeText(lo, hi, "--time", text);
}

uint32_t ParseMinFree(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.back() == '%') digits.remove_suffix(1);
  const int64_t share = Number(digits, "--min-free");
  if (share < 5 || share > 95) {
    throw FlagError("--min-free: " + Quote(text) + " must lie between 5% and 95%");
  }
  return static_cast<uint32_t>(share);
}

uint32_t ParseKeepLast(const std::string& text) {
  const int64_t count = Number(text, "--keep-last");
  if (count > 100000) throw FlagError("--keep-last: " + Quote(text) + " is too large");
  return static_cast<uint32_t>(count);
}

std::optional<uint32_t> UpperFreeMark(const std::optional<std::string>& min_free) {
  // Three outcomes: nothing without the flag, 0 for a single share, else the upper share, so
  // "20%:30%" gives 30. A single share is not checked here; ApplyClean does that when it parses
  // the lower part.
  if (!min_free) return std::nullopt;
  const size_t colon = min_free->find(':');
  if (colon == std::string::npos) return 0u;
  const uint32_t lower = ParseMinFree(min_free->substr(0, colon));
  const uint32_t upper = ParseMinFree(min_free->substr(colon + 1));
  if (upper <= lower) {
    throw FlagError("--min-free: " + Quote(*min_free) + " must stop above where it starts");
  }
  return upper;
}

uint32_t ParseDays(const std::string& text) {
  const int64_t days = Number(text, "--keep-days");
  if (days > 100000) throw FlagError("--keep-days: " + Quote(text) + " is too large");
  return static_cast<uint32_t>(days);
}

void SetFieldBytes(char* field, size_t size, const std::string& utf8, const char* what) {
  // The limit counts GBK bytes, not those of the UTF-8 text. A 256-byte field takes up to 255 of
  // them, which leaves the closing zero.
  std::vector<char> gbk(size + 1, '\0');
  if (sys_Utf8ToGbk(utf8.c_str(), gbk.data(), static_cast<int32_t>(gbk.size())) < 0 ||
      std::strlen(gbk.data()) >= size) {
    throw FlagError(std::string(what) + ": " + Quote(utf8) + " is longer than " +
                    std::to_string(size - 1) + " bytes");
  }
  // The field is touched only after the checks, so a refused text leaves the old value. Clearing
  // it whole removes the tail of a longer earlier text.
  std::memset(field, 0, size);
  std::memcpy(field, gbk.data(), std::strlen(gbk.data()));
}

std::string DescribeSchedule(const VornuSchedule& s) {
  if (s.interval != 0) {
    // Whole hours are shown as such: 120 becomes "every 2h", 90 stays "every 90m".
    if (s.interval % 60 == 0) return "every " + std::to_string(s.interval / 60) + "h";
    return "every " + std::to_string(s.interval) + "m";
  }
  // The time is HHMM as a number, so 300 splits into 3 and 0 and reads "03:00".
  const std::string at = TwoDigits(s.time / 100) + ":" + TwoDigits(s.time % 100);
  if (s.day != 0) return "day " + std::to_string(s.day) + " " + at;
  if (s.wkday != 0) {
    std::string days;
    for (int bit = 0; bit < kWeekdayCount; ++bit) {
      if (s.wkday & (1u << bit))
        days += (days.empty() ? "" : ",") + std::string(kWeekdayNames[bit]);
    }
    return (days.empty() ? "never" : days) + " " + at;
  }
  return "daily " + at;
}

std::string DescribeSizeRange(const std::string& filter) {
  int64_t low = 0;
  int64_t high = 0;
  if (!ParseFilterText(filter, low, high)) return "";
  // The values filled in for open ends are left out again: "0,20480" reads "..20M".
  return (low == 0 ? "" : SizeWords(low)) + ".." + (high == kMaxRangeValue ? "" : SizeWords(high));
}

std::string DescribeDateRange(const std::string& filter) {
  int64_t low = 0;
  int64_t high = 0;
  if (!ParseFilterText(filter, low, high)) return "";
  auto date = [](int64_t d) {
    return std::to_string(d / 10000) + "-" + TwoDigits(d / 100 % 100) + "-" + TwoDigits(d % 100);
  };
  return (low == 0 ? "" : date(low)) + ".." + (high == 99991231 ? "" : date(high));
}

std::string DescribeTimeRange(const std::string& filter) {
  int64_t low = 0;
  int64_t high = 0;
  if (!ParseFilterText(filter, low, high)) return "";
  auto clock = [](int64_t t) { return TwoDigits(t / 100) + ":" + TwoDigits(t % 100); };
  // Unlike sizes and dates, both ends are written out: "..18:00" comes back as "00:00..18:00".
  return clock(low) + ".." + clock(high);
}

}  // namespace vornu::cli
