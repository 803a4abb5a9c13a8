// Helpers shared by the kelpra implementation files; not exported.
#ifndef VORNU_KELPRA_KELPRA_INTERNAL_H_
#define VORNU_KELPRA_KELPRA_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "kelpra.h"

namespace kelpra {

// Bytes taken by the GBK (GB18030) character at text: 1, 2 or 4. Never steps
// over the terminator of a truncated character.
size_t GbkCharLength(const char* text);

// Whether name matches pattern, '*' standing for any run of characters and
// '?' for one; both texts GBK, compared character by character.
bool WildcardMatch(const char* pattern, const char* name);

// Conversions between the module side (GB18030) and the file system (UTF-8).
// Nullopt when the text has no form on the other side.
std::optional<std::string> GbkToUtf8(std::string_view gbk);
std::optional<std::string> Utf8ToGbk(std::string_view utf8);

// Copies text and a terminator into out; false when it does not fit.
bool CopyOut(std::string_view text, char* out, int32_t size);

// The platform's own calls behind the seam (seam.cc), one definition per
// platform; each has the contract of the sys_ call of its name.
uint32_t NativeTickCount();
void NativeLocalTime(SysTime* now);
void NativeSleep(uint32_t milliseconds);
FILE* NativeOpenFile(const char* path, const char* mode);
FILE* NativeCreateNewFile(const char* path);
size_t NativeWriteFile(FILE* file, const void* data, size_t size);
int32_t NativeFlushFile(FILE* file);
int32_t NativeReplaceFile(const char* from, const char* to);

}  // namespace kelpra

#endif  // VORNU_KELPRA_KELPRA_INTERNAL_H_
