#include "trace_line.h"

#include <inttypes.h>
#include <stdio.h>

namespace pemra {
namespace {

bool IsGbkLead(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }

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
    if (IsGbkLead(*at) && at[1] != 0) {
      if (room < 2) break;  // never split a character
      line[length++] = static_cast<char>(*at++);
      line[length++] = static_cast<char>(*at++);
      room -= 2;
    } else {
      line[length++] = Flattened(static_cast<char>(*at++));
      --room;
    }
  }
  line[length++] = '\n';
  return length;
}

}  // namespace pemra
