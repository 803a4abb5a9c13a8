// The GBK bytes of the message table, by position. Declared apart from
// messages.h: the file that defines them is compiled with a GBK execution
// character set and must not see the table's UTF-8 entries.
#ifndef VORNU_REPORT_GBK_TEXTS_H_
#define VORNU_REPORT_GBK_TEXTS_H_

#include <cstdint>

namespace vornu::msg {

// The text of entry number `index` (table order), or "" past the end.
const char* GbkTextAt(uint16_t index);
// The text of word number `index`, or "" past the end.
const char* GbkWordAt(uint16_t index);

}  // namespace vornu::msg

#endif  // VORNU_REPORT_GBK_TEXTS_H_
