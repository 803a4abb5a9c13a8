// The trace text on POSIX: GB18030 to UTF-8 with iconv, byte by byte escaped
// where a byte does not convert.
#include <errno.h>
#include <iconv.h>

#include "trace_text.h"

namespace pemra {
namespace {

iconv_t AsConverter(intptr_t handle) { return reinterpret_cast<iconv_t>(handle); }

void Escape(unsigned char byte, char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out[0] = '\\';
  out[1] = 'x';
  out[2] = kHex[byte >> 4];
  out[3] = kHex[byte & 0x0F];
}

}  // namespace

LogEncoder::~LogEncoder() {
  if (converter_ != kNone) iconv_close(AsConverter(converter_));
}

std::string_view LogEncoder::Encode(const char* line, size_t length,
                                    char (&out)[kLoggedCapacity]) noexcept {
  if (!opened_) {
    opened_ = true;
    converter_ = reinterpret_cast<intptr_t>(iconv_open("UTF-8", "GB18030"));
  }
  const bool converts = converter_ != kNone;
  if (converts) iconv(AsConverter(converter_), nullptr, nullptr, nullptr, nullptr);
  char* in = const_cast<char*>(line);
  size_t in_left = length;
  char* to = out;
  size_t to_left = sizeof out;
  while (in_left > 0) {
    if (converts) {
      if (iconv(AsConverter(converter_), &in, &in_left, &to, &to_left) != static_cast<size_t>(-1)) {
        break;
      }
      if (errno == E2BIG) break;  // kLoggedCapacity rules it out
    }
    // *in does not convert; without a converter only ASCII passes.
    const auto byte = static_cast<unsigned char>(*in);
    if (!converts && byte < 0x80) {
      *to++ = *in;
      --to_left;
    } else {
      if (to_left < 4) break;
      Escape(byte, to);
      to += 4;
      to_left -= 4;
    }
    ++in;
    --in_left;
  }
  return std::string_view(out, sizeof out - to_left);
}

}  // namespace pemra
