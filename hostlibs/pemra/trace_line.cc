#include "trace_line.h"

#include <inttypes.h>
#include <stdio.h>

namespace pemra {
namespace {

bool IsGbkLead(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }
bool IsDigit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

// Bytes of the character at text: 1, 2 or 4 (GB18030: lead, digit, lead,
// digit). A lead before a byte below 0x40 that is no digit (CR, LF, the
// terminator among them) stands alone, so no line break ever travels
// inside a character.
size_t CharLength(const unsigned char* text) {
  if (!IsGbkLead(text[0])) return 1;
  if (!IsDigit(text[1])) return text[1] < 0x40 ? 1 : 2;
  return IsGbkLead(text[2]) && IsDigit(text[3]) ? 4 : 2;
}

char Flattened(char byte) { return byte == '\n' || byte == '\r' ? ' ' : byte; }

}  // namespace

size_t FormatTraceLine(const TraceStamp& stamp, int32_t level, const char* text,
                       char (&line)[kLineCapacity]) noexcept {
  const int written =
      snprintf(line, sizeof line,
               "%04d-%02d-%02d %02d:%02d:%02d.%03d [%" PRIu32 ":%" PRIu32 "] L%" PRId32 " ",
               stamp.year, stamp.month, stamp.day, stamp.hour, stamp.minute, stamp.second,
               stamp.millisecond, stamp.process_id, stamp.thread_id, level);
  size_t length = written < 0 ? 0 : static_cast<size_t>(written);
  // Only a clock beyond year 9999 could widen the prefix; it then costs text.
  if (length > sizeof line - 2) length = sizeof line - 2;
  size_t room = sizeof line - 1 - length;  // keep one byte for the newline
  if (room > kMaxTextBytes) room = kMaxTextBytes;

  const auto* at = reinterpret_cast<const unsigned char*>(text);
  while (*at != 0 && room > 0) {
    const size_t bytes = CharLength(at);
    if (bytes == 1) {
      line[length++] = Flattened(static_cast<char>(*at++));
      --room;
      continue;
    }
    if (room < bytes) break;  // never split a character
    for (size_t byte = 0; byte < bytes; ++byte) line[length++] = static_cast<char>(*at++);
    room -= bytes;
  }
  line[length++] = '\n';
  return length;
}

}  // namespace pemra
