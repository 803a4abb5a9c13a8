// ReportMsg calls checked by the compiler against their entries' formats.
// Built as it is with the module's tests; each VORNU_WRONG_CALL is compiled
// by a test of its own that passes only when the build fails on it.
#include <cstdint>
#include <string>

#include "report_msg.h"

namespace vornu {

void CallsThatFitTheirFormats(MessageSink* manager, const char* path, int32_t n, uint16_t small) {
#if VORNU_WRONG_CALL == 1
  ReportMsg(manager, msg::kCleaning, path, n, path);  // a text for a %d
#elif VORNU_WRONG_CALL == 2
  ReportMsg(manager, msg::kCleaning, uint64_t{1}, n, path);  // 64 bits for a %d
#elif VORNU_WRONG_CALL == 3
  ReportMsg(manager, msg::kScanning, std::string(path));  // a std::string for a %s
#elif VORNU_WRONG_CALL == 4
  ReportMsg(manager, msg::kClearRuleStart, n);  // an argument short
#elif VORNU_WRONG_CALL == 5
  ReportMsg(manager, msg::kJobDone, path);  // a text where the table wants a word
#else
  ReportMsg(manager, msg::kCleaning, n, n, path);
  ReportMsg(manager, msg::kIntervalTooLong, small);
  ReportMsg(manager, ItemBytes{7}, msg::kDeleted, path);
  ReportMsg(manager, msg::kJobDone, msg::kWordBackup);
  char name[32] = "x";
  ReportMsg(manager, msg::kClearRuleStart, n, name);
#endif
}

}  // namespace vornu
