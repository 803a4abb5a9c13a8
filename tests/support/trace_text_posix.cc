/*
 * Converts between GBK and the log's UTF-8 through kelpra; one helper serves both directions and
 * turns a negative length into nullopt.
 */
#include <stdexcept>

#include "kelpra.h"
#include "trace_text.h"

namespace vornu_test {
namespace {

using KelpraConvert = int32_t (*)(const char*, char*, int32_t);

std::optional<std::string> Convert(KelpraConvert convert, const std::string& text) {
  // Four bytes for each input byte and four more: "ab" gets 12, and an empty text still has a
  // buffer.
  std::string out(text.size() * 4 + 4, '\0');
  const int32_t length = convert(text.c_str(), out.data(), static_cast<int32_t>(out.size()));
  if (length < 0) return std::nullopt;
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace

std::string GbkAsLogged(const std::string& gbk) {
  std::optional<std::string> utf8 = Convert(&sys_GbkToUtf8, gbk);
  // A text that does not convert is a mistake in the test, so it throws instead of returning
  // nullopt.
  if (!utf8) throw std::runtime_error("not a GBK text");
  return std::move(*utf8);
}

std::optional<std::string> LoggedAsGbk(const std::string& logged) {
  return Convert(&sys_Utf8ToGbk, logged);
}

}  // namespace vornu_test
