// Built with a GBK execution character set: the literals of messages.def
// become GBK bytes here and nowhere else.
#include "messages.h"

namespace vornu::msg {

#define VORNU_MSG(name, text) extern const char name[] = text;
#include "messages.def"
#undef VORNU_MSG

}  // namespace vornu::msg
