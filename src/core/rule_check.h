// Rule validation helpers shared by the checks and the run-list build.
#ifndef VORNU_CORE_RULE_CHECK_H_
#define VORNU_CORE_RULE_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "vornu.h"

namespace vornu {

class CFileManage;

// A parsed range filter "lo,hi". upper has all bits set when hi is 0 (no
// upper bound).
struct RangeFilter {
  int64_t lower = 0;
  int64_t upper = 0;
};
static_assert(sizeof(RangeFilter) == 16);

// 1 accepted; 0 refused with its message sent to the manager's channel.
int ChkSchedule(CFileManage& manager, const VornuSchedule& schedule);

// 1 valid, 0 invalid. *out receives the filter, or none for the empty text
// and for 0,0; out may be null.
int ParseRange(const char* text, std::optional<RangeFilter>* out);

// A text field holds its terminating zero within its width.
template <size_t N>
bool IsTerminated(const char (&field)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (field[i] == '\0') return true;
  }
  return false;
}

}  // namespace vornu

#endif  // VORNU_CORE_RULE_CHECK_H_
