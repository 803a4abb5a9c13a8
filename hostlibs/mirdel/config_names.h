// Section and key names as both stores compare them: ASCII letters folded,
// GBK characters kept whole.
#ifndef VORNU_HOSTLIBS_MIRDEL_CONFIG_NAMES_H_
#define VORNU_HOSTLIBS_MIRDEL_CONFIG_NAMES_H_

#include <string>

namespace mirdel {

inline bool IsGbkLead(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }

// Appends name with ASCII letters lowered. The second byte of a GBK
// character may be an ASCII letter; it is part of the character, not a
// letter, so it is copied as it is.
inline void AppendFolded(std::string& out, const char* name) {
  for (const unsigned char* at = reinterpret_cast<const unsigned char*>(name); *at != 0; ++at) {
    if (IsGbkLead(*at) && at[1] != 0) {
      out.push_back(static_cast<char>(*at));
      out.push_back(static_cast<char>(*++at));
    } else if (*at >= 'A' && *at <= 'Z') {
      out.push_back(static_cast<char>(*at - 'A' + 'a'));
    } else {
      out.push_back(static_cast<char>(*at));
    }
  }
}

inline std::string FoldedKey(const char* section, const char* key) {
  std::string folded;
  AppendFolded(folded, section);
  folded.push_back('\0');
  AppendFolded(folded, key);
  return folded;
}

}  // namespace mirdel

#endif  // VORNU_HOSTLIBS_MIRDEL_CONFIG_NAMES_H_
