// One trace line, formatted without allocation into a caller's buffer.
#ifndef VORNU_HOSTLIBS_PEMRA_TRACE_LINE_H_
#define VORNU_HOSTLIBS_PEMRA_TRACE_LINE_H_

#include <stddef.h>
#include <stdint.h>

namespace pemra {

// Longer texts are cut, at a character boundary. The limit counts the
// module's GBK bytes, before the log's encoding (trace_text.h): a message
// that fits the module's 1023 bytes lands whole in any encoding.
inline constexpr size_t kMaxTextBytes = 1023;
// Room for the widest prefix, the longest text and the newline.
inline constexpr size_t kLineCapacity = 1100;

// Local time and the writer's identity.
struct TraceStamp {
  int year, month, day, hour, minute, second, millisecond;
  uint32_t process_id;
  uint32_t thread_id;
};

// The widest prefix: "YYYY-MM-DD hh:mm:ss.mmm [4294967295:4294967295] L2147483647 ".
inline constexpr size_t kMaxPrefixBytes = 60;
static_assert(kMaxPrefixBytes + kMaxTextBytes + 1 <= kLineCapacity);

// Writes "YYYY-MM-DD hh:mm:ss.mmm [pid:tid] L<level> <text>\n" and returns
// its length. The text is copied byte for byte (never used as a format),
// except that CR and LF become spaces so one call is always one line, even
// where they follow a lead byte. A cut never splits a two-byte GBK or
// four-byte GB18030 character.
size_t FormatTraceLine(const TraceStamp& stamp, int32_t level, const char* text,
                       char (&line)[kLineCapacity]) noexcept;

}  // namespace pemra

#endif  // VORNU_HOSTLIBS_PEMRA_TRACE_LINE_H_
