/*
 * Converts rule extensions between the interface record with its exclusion text, the in-memory map
 * and the side file's text, and builds the matcher for exclusion globs. The text functions touch
 * no file: the caller reads the bytes and passes them to ParseSideFile, or takes FormatSideFile's
 * string and writes it. The two must agree on keys and field order, since unknown or malformed
 * lines are skipped without an error. No state is shared here, so the caller guards the map
 * against other threads.
 */
#include "rule_ext.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "kelpra.h"

namespace vornu {

namespace {

// Compared with the whole first line, so even a trailing '\r' makes the file unreadable.
constexpr std::string_view kVersionLine = "vornu.ext 1";

bool HasSeparator(std::string_view glob) {
  return gbk_last_sep(std::string(glob).c_str(), 1) != nullptr;
}

// The glob with either separator written as this platform's.
std::string NativeSeparators(const std::string& glob) {
  std::string native = glob;
  for (size_t i = 0; i < native.size(); ++i) {
    const auto byte = static_cast<unsigned char>(native[i]);
    // A GBK trail byte may be 0x5C, the value of '\\', and replacing it would break the character.
    // A lead byte at the very end has no trail byte and is handled as a single one.
    if (byte >= 0x81 && byte <= 0xFE && i + 1 < native.size()) {
      ++i;  // a two-byte character: its trail byte is never a separator
      continue;
    }
    if (native[i] == '/' || native[i] == '\\') native[i] = KELPRA_PATH_SEP;
  }
  return native;
}

// The whole text must be digits: empty text, a sign, trailing characters or overflow give false.
// *value may still be written then, as "12x" leaves 12 in it.
bool ParseNumber(std::string_view text, uint32_t* value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

// "DATE TIME OUTCOME": all three, or nothing is taken.
void ParseLastEnd(std::string_view value, RuleExtension* ext) {
  // "20240307 90530 1" gives 20240307, 90530 and 1. With two numbers the third pass parses empty
  // text and fails; a fourth number is left over and refused below.
  uint32_t numbers[3] = {};
  for (uint32_t& number : numbers) {
    const size_t space = std::min(value.find(' '), value.size());
    if (!ParseNumber(value.substr(0, space), &number)) return;
    value.remove_prefix(std::min(space + 1, value.size()));
  }
  if (!value.empty()) return;
  ext->last_date = numbers[0];
  ext->last_time = numbers[1];
  ext->last_outcome = numbers[2];
}

}  // namespace

// The schedule state stays zero here; SetExtension restores it from the rule's existing entry.
RuleExtension ExtensionOf(const VornuxRuleExt& ext, const char* excludes) {
  RuleExtension out;
  out.flags = ext.flags;
  out.keep_last = ext.keep_last;
  out.free_high = ext.free_high;
  // strnlen stops at the field's width, so an origin that fills it without a terminating zero is
  // not read past its end.
  out.origin.assign(ext.origin, strnlen(ext.origin, sizeof ext.origin));
  if (excludes != nullptr) {
    std::string_view rest(excludes);
    // Blank lines are dropped and CRLF is accepted: "*.tmp\r\n\n*.bak" gives two globs.
    while (!rest.empty()) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      std::string glob(rest.substr(0, end));
      if (!glob.empty() && glob.back() == '\r') glob.pop_back();
      if (!glob.empty()) out.excludes.push_back(std::move(glob));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  return out;
}

std::string ExcludeText(const RuleExtension& ext) {
  std::string text;
  for (const std::string& glob : ext.excludes) {
    if (!text.empty()) text += '\n';
    text += glob;
  }
  return text;
}

std::string FormatSideFile(const ExtensionMap& extensions) {
  std::string text(kVersionLine);
  text += '\n';
  for (const auto& [id, ext] : extensions) {
    if (ext.empty()) continue;
    text += "rule " + std::to_string(id) + '\n';
    for (const std::string& glob : ext.excludes) text += "exclude " + glob + '\n';
    if (ext.flags != 0) text += "flags " + std::to_string(ext.flags) + '\n';
    if (ext.keep_last != 0) text += "keep_last " + std::to_string(ext.keep_last) + '\n';
    if (ext.free_high != 0) text += "free_high " + std::to_string(ext.free_high) + '\n';
    // Zero values are left out because the reader starts from zero. The interval goes on the same
    // line, as it only has meaning with its run.
    if (ext.last_run != 0) {
      text += "last_run " + std::to_string(ext.last_run) + ' ' + std::to_string(ext.last_interval) +
              '\n';
    }
    if (!ext.origin.empty()) text += "origin " + ext.origin + '\n';
    if (ext.last_date != 0) {
      text += "last_end " + std::to_string(ext.last_date) + ' ' + std::to_string(ext.last_time) +
              ' ' + std::to_string(ext.last_outcome) + '\n';
    }
  }
  return text;
}

// Adds to *out without clearing it. On false *out is untouched, since only the first line, or its
// absence in empty text, can fail the parse.
bool ParseSideFile(const std::string& text, ExtensionMap* out) {
  std::string_view rest(text);
  bool first = true;
  RuleExtension* current = nullptr;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (first) {
      if (line != kVersionLine) return false;
      first = false;
      continue;
    }
    const size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    uint32_t number = 0;
    if (key == "rule") {
      // Cleared first, so the settings under a bad id are skipped instead of landing on the
      // previous rule.
      current = nullptr;
      if (ParseNumber(value, &number) && number > 0 && number <= INT32_MAX) {
        // The pointer stays valid as more rules are added, because std::map does not move its
        // elements. A repeated id continues the same entry.
        current = &(*out)[static_cast<int32_t>(number)];
      }
    } else if (current == nullptr) {
      continue;  // a setting of no rule read
    } else if (key == "exclude" && !value.empty()) {
      current->excludes.emplace_back(value);
    } else if (key == "flags" && ParseNumber(value, &number)) {
      current->flags = number;
    } else if (key == "keep_last" && ParseNumber(value, &number)) {
      current->keep_last = number;
    } else if (key == "free_high" && ParseNumber(value, &number)) {
      current->free_high = number;
    } else if (key == "origin" && !value.empty()) {
      current->origin = value;
    } else if (key == "last_end") {
      ParseLastEnd(value, current);
    } else if (key == "last_run") {
      // Both numbers must parse before either is stored, so a run never gets another run's
      // interval.
      int64_t minute = 0;
      const char* value_end = value.data() + value.size();
      const auto parsed = std::from_chars(value.data(), value_end, minute);
      uint32_t interval = 0;
      if (parsed.ec == std::errc() && parsed.ptr != value_end && *parsed.ptr == ' ' &&
          ParseNumber(std::string_view(parsed.ptr + 1, value_end - parsed.ptr - 1), &interval)) {
        current->last_run = minute;
        current->last_interval = interval;
      }
    }
  }
  return !first;
}

// An index is made only for a kind that has globs; a null pointer means none, which empty() and
// Match rely on.
Exclusions::Exclusions(const RuleExtension& ext) {
  std::vector<std::string> names;
  std::vector<std::string> paths;
  for (const std::string& glob : ext.excludes) {
    if (HasSeparator(glob)) {
      paths.push_back(NativeSeparators(glob));
    } else {
      names.push_back(glob);
    }
  }
  if (!names.empty()) names_ = std::make_shared<const GlobIndex>(std::move(names));
  if (!paths.empty()) paths_ = std::make_shared<const GlobIndex>(std::move(paths));
}

// One hit in either index excludes the item. relative must use this platform's separator, as the
// path globs were converted to it.
bool Exclusions::Match(const char* relative, const char* name) const {
  return (names_ != nullptr && names_->Match(name)) ||
         (paths_ != nullptr && paths_->Match(relative));
}

}  // namespace vornu
