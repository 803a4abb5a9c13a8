// Progress of a run, read from the module's "n/m" messages.
#ifndef VORNU_TOOLS_VORNU_PROGRESS_H_
#define VORNU_TOOLS_VORNU_PROGRESS_H_

#include <optional>
#include <string>

namespace vornu::cli {

struct Progress {
  int done = 0;   // n
  int total = 0;  // m
  std::string item;
};

// The progress a UTF-8 message reports: cleaning, backing up or restoring
// item n of m; none for any other message.
std::optional<Progress> ParseProgress(const std::string& utf8_message);

// A one-line bar for a terminal of the given width.
std::string RenderBar(const Progress& progress, int width);

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_PROGRESS_H_
