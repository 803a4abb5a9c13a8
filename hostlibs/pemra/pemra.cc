// Exports of libpemra.
#include <type_traits>

#include "hostlib_api.h"
#include "trace_sink.h"

extern "C" {

// Turns away a negative level or null text, which AppendTrace must not get, and reports failure as
// -1.
HOSTLIB_API int32_t VORNU_CALL traces(int32_t level, const char* text) {
  if (level < 0 || text == nullptr) return -1;
  return pemra::AppendTrace(level, text) ? 0 : -1;
}

}  // extern "C"

static_assert(std::is_same_v<decltype(&traces), traces_fn>);
