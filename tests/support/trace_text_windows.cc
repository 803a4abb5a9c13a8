/*
 * Returns the text unchanged both ways, so LoggedAsGbk never yields nullopt.
 */
#include "trace_text.h"

namespace vornu_test {

std::string GbkAsLogged(const std::string& gbk) { return gbk; }

std::optional<std::string> LoggedAsGbk(const std::string& logged) { return logged; }

}  // namespace vornu_test
