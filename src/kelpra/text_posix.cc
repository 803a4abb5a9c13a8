// GBK <-> UTF-8 with iconv. The module side is read as GB18030, a superset
// of GBK, so every valid UTF-8 name has a form there.
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>

#include "kelpra.h"
#include "kelpra_internal.h"

namespace kelpra {

namespace {

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One conversion descriptor; iconv_t keeps state, so each thread owns its own.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (valid()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  std::optional<std::string> Convert(std::string_view input) {
    if (!valid()) return std::nullopt;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string output(input.size() * 2 + 8, '\0');
    char* in = const_cast<char*>(input.data());
    size_t in_left = input.size();
    size_t done = 0;
    for (;;) {
      char* out = output.data() + done;
      size_t out_left = output.size() - done;
      const size_t result = iconv(cd_, &in, &in_left, &out, &out_left);
      done = output.size() - out_left;
      if (result != static_cast<size_t>(-1)) break;  // all input taken
      if (errno != E2BIG) return std::nullopt;       // EILSEQ or a truncated character
      output.resize(output.size() * 2);
    }
    output.resize(done);
    return output;
  }

 private:
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  iconv_t cd_;
};

}  // namespace

std::optional<std::string> GbkToUtf8(std::string_view gbk) {
  if (IsAscii(gbk)) return std::string(gbk);
  thread_local Converter converter("UTF-8", "GB18030");
  return converter.Convert(gbk);
}

std::optional<std::string> Utf8ToGbk(std::string_view utf8) {
  if (IsAscii(utf8)) return std::string(utf8);
  thread_local Converter converter("GB18030", "UTF-8");
  return converter.Convert(utf8);
}

}  // namespace kelpra
