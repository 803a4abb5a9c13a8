// The exit codes of every subcommand (the man page's EXIT STATUS).
#ifndef VORNU_TOOLS_VORNU_EXIT_CODES_H_
#define VORNU_TOOLS_VORNU_EXIT_CODES_H_

namespace vornu::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;       // refused, or the job failed
inline constexpr int kExitUsage = 2;        // a bad command line, an unknown command
inline constexpr int kExitProblems = 3;     // done, with skipped or failed items
inline constexpr int kExitUnreachable = 4;  // no service answered, or it went away
inline constexpr int kExitInterrupted = 130;

}  // namespace vornu::cli

#endif  // VORNU_TOOLS_VORNU_EXIT_CODES_H_
