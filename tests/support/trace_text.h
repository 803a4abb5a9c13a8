// The trace log's text as a test reads it back: the module hands pemra GBK,
// and the log holds it in its own encoding, UTF-8 on POSIX and the ANSI code
// page (GBK itself) on Windows.
#ifndef VORNU_TESTS_SUPPORT_TRACE_TEXT_H_
#define VORNU_TESTS_SUPPORT_TRACE_TEXT_H_

#include <optional>
#include <string>

namespace vornu_test {

// The form a GBK text takes in the log; the text must convert.
std::string GbkAsLogged(const std::string& gbk);

// The GBK text behind a logged one; nullopt when it is not in the log's
// encoding.
std::optional<std::string> LoggedAsGbk(const std::string& logged);

}  // namespace vornu_test

#endif  // VORNU_TESTS_SUPPORT_TRACE_TEXT_H_
