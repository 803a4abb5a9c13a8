/*
 * Recognises item messages by their prefix, extracts the counts and the item name from them, and
 * draws such counts as a fixed-width text bar.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace vornu::cli {

namespace {

// The prefixes of the module's item messages, in UTF-8.
constexpr std::string_view kItemPrefixes[] = {"正在清理 ", "正在备份 ", "正在恢复 "};

}  // namespace

std::optional<Progress> ParseProgress(const std::string& message) {
  for (std::string_view prefix : kItemPrefixes) {
    if (!message.starts_with(prefix)) continue;
    Progress progress;
    int consumed = 0;
    const std::string rest = message.substr(prefix.size());
    // The %n isn't counted in the return value, so 2 means both numbers were read. For "3/10
    // a.txt" consumed becomes 5, and the item is "a.txt".
    if (std::sscanf(rest.c_str(), "%d/%d %n", &progress.done, &progress.total, &consumed) < 2) {
      return std::nullopt;
    }
    if (progress.total <= 0 || progress.done < 0 || progress.done > progress.total) {
      return std::nullopt;
    }
    progress.item = rest.substr(static_cast<size_t>(consumed));
    return progress;
  }
  return std::nullopt;
}

std::string RenderBar(const Progress& progress, int width) {
  const std::string count =
      " " + std::to_string(progress.done) + "/" + std::to_string(progress.total);
  // The bar is kept between 10 and 40 cells. Width 30 with " 3/10" leaves 30 - 5 - 4 = 21 cells,
  // of which 21 * 3 / 10 = 6 are filled.
  const int bar = std::max(10, std::min(40, width - static_cast<int>(count.size()) - 4));
  // A default Progress has a total of 0; it gives an empty bar instead of a division by zero.
  const int filled = progress.total > 0 ? bar * progress.done / progress.total : 0;
  return "[" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(bar - filled), '.') + "]" + count;
}

}  // namespace vornu::cli
