// A formatted line in the log's own encoding, one implementation per
// platform (trace_text_posix.cc, trace_text_windows.cc). The module hands
// over GBK. On POSIX the file is UTF-8, so grep and a UTF-8 terminal read
// what the module said; on Windows it stays in the ANSI code page, the one
// its users read.
#ifndef VORNU_HOSTLIBS_PEMRA_TRACE_TEXT_H_
#define VORNU_HOSTLIBS_PEMRA_TRACE_TEXT_H_

#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "trace_line.h"

namespace pemra {

// No byte grows beyond four: a GBK character of two bytes becomes at most
// three in UTF-8, a GB18030 one of four at most four, and a byte that does
// not convert is written as the four characters "\xHH". So the widest line
// of kLineCapacity bytes always fits whole, and is still one write.
inline constexpr size_t kLoggedCapacity = 4 * kLineCapacity;

class LogEncoder {
 public:
  LogEncoder() = default;
  ~LogEncoder();
  LogEncoder(const LogEncoder&) = delete;
  LogEncoder& operator=(const LogEncoder&) = delete;

  // The line as the log holds it: a view of line itself or of out. POSIX:
  // read as GB18030 (a superset of GBK, as the platform layer reads module
  // text) and written as UTF-8; a byte that does not convert is kept
  // visible as "\xHH", never dropped. Windows: line unchanged. Not
  // thread-safe: the sink calls it under its lock.
  std::string_view Encode(const char* line, size_t length, char (&out)[kLoggedCapacity]) noexcept;

 private:
  // An iconv descriptor on POSIX, opened by the first Encode; -1 when none.
  static constexpr intptr_t kNone = -1;
  intptr_t converter_ = kNone;
  bool opened_ = false;
};

}  // namespace pemra

#endif  // VORNU_HOSTLIBS_PEMRA_TRACE_TEXT_H_
