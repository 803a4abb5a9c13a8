// Built with a GBK execution character set: the literals of messages.def
// become GBK bytes here and nowhere else.
#include <iterator>

#include "gbk_texts.h"

namespace vornu::msg {

namespace {

const char* const kTexts[] = {
#define VORNU_MSG(id, name, kind, scope, roles, text, english) text,
#define VORNU_EVENT VORNU_MSG
#define VORNU_WORD(name, text, english)
#include "messages.def"
#undef VORNU_WORD
#undef VORNU_EVENT
#undef VORNU_MSG
};

const char* const kWords[] = {
#define VORNU_MSG(id, name, kind, scope, roles, text, english)
#define VORNU_EVENT VORNU_MSG
#define VORNU_WORD(name, text, english) text,
#include "messages.def"
#undef VORNU_WORD
#undef VORNU_EVENT
#undef VORNU_MSG
};

}  // namespace

const char* GbkTextAt(uint16_t index) { return index < std::size(kTexts) ? kTexts[index] : ""; }

const char* GbkWordAt(uint16_t index) { return index < std::size(kWords) ? kWords[index] : ""; }

}  // namespace vornu::msg
