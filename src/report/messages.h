// The module's progress messages, GBK bytes. The texts live in
// messages.def, the one table of them.
#ifndef VORNU_REPORT_MESSAGES_H_
#define VORNU_REPORT_MESSAGES_H_

namespace vornu::msg {

#define VORNU_MSG(name, text) extern const char name[];
#include "messages.def"
#undef VORNU_MSG

}  // namespace vornu::msg

#endif  // VORNU_REPORT_MESSAGES_H_
