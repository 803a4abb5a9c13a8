// The module's message table as typed, compile-time data: id, kind, scope,
// argument roles, UTF-8 text and English text of every entry (messages.def).
// The GBK form of each text comes from GbkText, built in the one file that is
// compiled with a GBK execution character set.
//
// Checked<Args...> is how ReportMsg takes an entry: its constructor runs at
// compile time and refuses arguments that do not fit the entry's format, so
// a wrong argument is a build error.
#ifndef VORNU_REPORT_MESSAGES_H_
#define VORNU_REPORT_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "gbk_texts.h"
#include "vornu_ext.h"

namespace vornu::msg {

enum class Index : uint16_t {
#define VORNU_MSG(id, name, kind, scope, roles, text, english) name,
#define VORNU_EVENT VORNU_MSG
#define VORNU_WORD(name, text, english)
#include "messages.def"
#undef VORNU_WORD
#undef VORNU_EVENT
#undef VORNU_MSG
  kCount
};

enum class WordIndex : uint16_t {
#define VORNU_MSG(id, name, kind, scope, roles, text, english)
#define VORNU_EVENT VORNU_MSG
#define VORNU_WORD(name, text, english) name,
#include "messages.def"
#undef VORNU_WORD
#undef VORNU_EVENT
#undef VORNU_MSG
  kCount
};

struct Entry {
  uint16_t id;
  uint16_t kind;   // VORNUX_KIND_*
  uint16_t scope;  // VORNUX_SCOPE_*
  bool event_only;
  Index index;
  const char* roles;
  const char* text;  // UTF-8
  const char* english;
};

// A word that a message takes for a %s; rendered in the message's language.
struct Word {
  WordIndex index;
  const char* text;  // UTF-8
  const char* english;
};

#define VORNU_MSG_ENTRY(id, name, kind, scope, roles, text, english, event_only)                   \
  inline constexpr Entry                                                                           \
      name{id,     VORNUX_KIND_##kind, VORNUX_SCOPE_##scope, event_only, Index::name, roles, text, \
           english};
#define VORNU_MSG(id, name, kind, scope, roles, text, english) \
  VORNU_MSG_ENTRY(id, name, kind, scope, roles, text, english, false)
#define VORNU_EVENT(id, name, kind, scope, roles, text, english) \
  VORNU_MSG_ENTRY(id, name, kind, scope, roles, text, english, true)
#define VORNU_WORD(name, text, english) inline constexpr Word name{WordIndex::name, text, english};
#include "messages.def"
#undef VORNU_WORD
#undef VORNU_EVENT
#undef VORNU_MSG
#undef VORNU_MSG_ENTRY

// Every entry, in table order (Index order).
inline constexpr const Entry* kTable[] = {
#define VORNU_MSG(id, name, kind, scope, roles, text, english) &name,
#define VORNU_EVENT VORNU_MSG
#define VORNU_WORD(name, text, english)
#include "messages.def"
#undef VORNU_WORD
#undef VORNU_EVENT
#undef VORNU_MSG
};

// The entry with this id, or null.
constexpr const Entry* Find(uint32_t id) {
  for (const Entry* entry : kTable) {
    if (entry->id == id) return entry;
  }
  return nullptr;
}

// The GBK bytes of an entry's or a word's text (messages.cc).
inline const char* GbkText(const Entry& entry) {
  return GbkTextAt(static_cast<uint16_t>(entry.index));
}
inline const char* GbkWord(const Word& word) {
  return GbkWordAt(static_cast<uint16_t>(word.index));
}

// --- compile-time checks -------------------------------------------------------------

// The conversions of a format, one letter each ('d' or 's'), or false when
// it holds any other conversion.
struct Conversions {
  char letters[16] = {};
  int count = 0;
  bool valid = true;
};

constexpr Conversions ConversionsOf(const char* format) {
  Conversions c;
  for (const char* at = format; *at != '\0'; ++at) {
    if (*at != '%') continue;
    ++at;
    if (*at == '%') continue;
    if ((*at != 'd' && *at != 's') || c.count == 15) {
      c.valid = false;
      return c;
    }
    c.letters[c.count++] = *at;
  }
  return c;
}

constexpr int Length(const char* text) {
  int n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

constexpr bool IsAscii(const char* text) {
  for (; *text != '\0'; ++text) {
    if (static_cast<unsigned char>(*text) >= 0x80) return false;
  }
  return true;
}

// An entry whose formats and roles agree.
constexpr bool EntryIsSound(const Entry& e) {
  const Conversions text = ConversionsOf(e.text);
  const Conversions english = ConversionsOf(e.english);
  if (!text.valid || !english.valid || text.count != english.count) return false;
  if (Length(e.roles) != text.count || !IsAscii(e.english)) return false;
  for (int i = 0; i < text.count; ++i) {
    if (text.letters[i] != english.letters[i]) return false;
    const char role = e.roles[i];
    const bool number = role == 'R' || role == 'D' || role == 'T';
    const bool string = role == 'N' || role == 'P' || role == '+' || role == 'W';
    if (number && text.letters[i] != 'd') return false;
    if (string && text.letters[i] != 's') return false;
    if (!number && !string && role != '-') return false;
  }
  return e.event_only || e.text[0] != '\0';
}

constexpr bool TableIsSound() {
  for (size_t i = 0; i < std::size(kTable); ++i) {
    if (!EntryIsSound(*kTable[i])) return false;
    for (size_t j = i + 1; j < std::size(kTable); ++j) {
      if (kTable[i]->id == kTable[j]->id) return false;
    }
  }
  return true;
}
static_assert(TableIsSound(), "messages.def: an entry's roles, formats or id disagree");
static_assert(VORNUX_MSG_JOB_END == 900 && Find(VORNUX_MSG_JOB_END) == &kJobEnd);

// The letter an argument of type T fills: 'd' an int of at most 32 bits, 's'
// a GBK text, 'w' a table word, 0 anything else.
template <typename T>
constexpr char LetterOf() {
  using U = std::remove_cvref_t<T>;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<U, Word>) {
    return 'w';
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    return 's';
  } else if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool> &&
                       !std::is_same_v<U, char>) {
    return sizeof(U) < sizeof(int) || (sizeof(U) == sizeof(int) && std::is_signed_v<U>) ? 'd' : 0;
  } else {
    return 0;
  }
}

// Called at compile time only: a call that reaches it is not a constant
// expression, which is the build error a mismatched ReportMsg gets.
void ArgumentsDoNotMatchTheMessageFormat();

template <typename... Args>
class Checked {
 public:
  consteval Checked(const Entry& entry) : entry_(entry) {  // NOLINT: implicit by design
    constexpr char kLetters[] = {LetterOf<Args>()..., '\0'};
    const Conversions c = ConversionsOf(entry.text);
    if (c.count != static_cast<int>(sizeof...(Args))) ArgumentsDoNotMatchTheMessageFormat();
    for (int i = 0; i < c.count; ++i) {
      const char given = kLetters[i];
      const bool word = entry.roles[i] == 'W';
      if (word ? given != 'w' : given != c.letters[i]) ArgumentsDoNotMatchTheMessageFormat();
    }
  }
  const Entry& entry() const { return entry_; }

 private:
  const Entry& entry_;
};

}  // namespace vornu::msg

#endif  // VORNU_REPORT_MESSAGES_H_
