// Text helpers: whole-number check, checksum, separators, path tokens, GBK.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelpra.h"

namespace {

// Expected offsets and paths are built from this macro, so the cases hold for whichever separator
// the platform has. The offsets take it to be one byte long.
const std::string kSep = KELPRA_PATH_SEP_STR;

TEST(GetStrType, WholeNumbersWithin32Bits) {
  const struct {
    const char* text;
    int32_t type;
  } cases[] = {
      {"0", 1},           {"42", 1},          {"-42", 1},         {"+42", 1},
      {"007", 1},         {"2147483647", 1},  {"-2147483648", 1}, {"", 0},
      {"+", 0},           {"-", 0},           {" 1", 0},          {"1 ", 0},
      {"12a", 0},         {"1.5", 0},         {"--1", 0},         {"2147483648", 0},
      {"-2147483649", 0}, {"99999999999", 0}, {"0x10", 0},        {"1e3", 0},
  };
  // The limits are tested on both sides: 2147483647 is a whole number and 2147483648 is not, so a
  // value that overflows is refused instead of wrapping. Leading zeros and one sign are allowed,
  // blanks are not.
  for (const auto& c : cases) EXPECT_EQ(get_str_type(c.text, 0), c.type) << '"' << c.text << '"';
  EXPECT_EQ(get_str_type(nullptr, 0), 0);
}

// Bit-at-a-time reference for the table-driven one.
uint32_t ReferenceCrc(const unsigned char* data, size_t length) {
  // The register starts with all bits set and is inverted at the end. With length 0 the loop never
  // runs and ~0xFFFFFFFF gives 0, the value crc32 must return for empty input.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    // Bits are taken lowest first, so the register shifts right and the polynomial is in its
    // bit-reversed form.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

TEST(Crc32, KnownCheckValues) {
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32("", 0), 0u);
  EXPECT_EQ(crc32("a", 1), 0xE8B7BE43u);
  const char* fox = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(crc32(fox, static_cast<uint32_t>(std::strlen(fox))), 0x414FA339u);
}

TEST(Crc32, EveryLengthAndAlignmentAgreesWithBitwiseReference) {
  std::vector<unsigned char> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  // Eight neighbouring starts cover each position within an 8-byte word, wherever the vector's
  // storage happens to begin.
  for (size_t offset = 0; offset < 8; ++offset) {
    // The step grows with the length: 0 to 8 are all tried, then 10, 12, 14, 16, 19 and so on.
    // Short inputs are covered fully while long ones stay cheap.
    for (size_t length = 0; length + offset <= bytes.size(); length += 1 + length / 8) {
      ASSERT_EQ(crc32(bytes.data() + offset, static_cast<uint32_t>(length)),
                ReferenceCrc(bytes.data() + offset, length))
          << "offset " << offset << " length " << length;
    }
  }
}

// Offset of the separator found, or -1.
long LastSep(const std::string& text, int32_t sep_any) {
  const char* found = gbk_last_sep(text.c_str(), sep_any);
  return found == nullptr ? -1 : found - text.c_str();
}

TEST(GbkLastSep, StepsOverTwoByteCharacters) {
  // GBK 0x955C is one character whose trail byte is a backslash.
  const std::string wide = "\x95\x5C";
  const struct {
    std::string text;
    int32_t sep_any;
    long offset;
  } cases[] = {
      {"a" + kSep + "b" + kSep + "c", 0, 3},
      {"abc", 1, -1},
      {"", 1, -1},
      {wide, 1, -1},
      {"x\\" + wide + "y", 1, 1},
      {"x/" + wide, 1, 1},
      {"a" + kSep + wide, 0, 1},
      {"a" + kSep + "\x81\x30\x81\x30" + kSep, 0, 6},  // GB18030 four-byte character
      {"a" + kSep + "\x95", 0, 1},                     // truncated character at the end
  };
  // In "x\" + wide + "y" the bytes at 1 and 3 are both 0x5C, but the one at 3 is a trail byte, so
  // the answer is 1. In the GB18030 case the four-byte character fills offsets 2 to 5, which puts
  // the last separator at 6. With sep_any 1 both slash and backslash count on any platform.
  for (const auto& c : cases) EXPECT_EQ(LastSep(c.text, c.sep_any), c.offset) << c.text;
  EXPECT_EQ(gbk_last_sep(nullptr, 1), nullptr);
}

TEST(TokenFullPath, DirectoryAndLastComponent) {
  const struct {
    std::string path;
    int32_t selector;
    std::string expected;
  } cases[] = {
      {"a" + kSep + "b" + kSep + "c.txt", 0, "a" + kSep + "b"},
      {"a" + kSep + "b" + kSep + "c.txt", 1, "c.txt"},
      {"c.txt", 0, "."},
      {"c.txt", 1, "c.txt"},
      {kSep + "c.txt", 0, kSep},
      {"d" + kSep + "\x95\x5C", 1, "\x95\x5C"},
  };
  for (const auto& c : cases) {
    // The filler makes a call that reports success without writing anything fail the comparison
    // below.
    char out[64] = "unchanged";
    // Selector 0 gives the directory and 1 the last component. A bare name has the directory ".",
    // and a file directly below the root keeps the separator as its directory.
    ASSERT_EQ(token_full_path(c.path.c_str(), out, sizeof(out), c.selector), 0) << c.path;
    EXPECT_EQ(out, c.expected) << c.path << " selector " << c.selector;
  }
}

TEST(TokenFullPath, FailsWhenTheResultDoesNotFit) {
  const std::string path = "dir" + kSep + "name";
  char out[5];
  EXPECT_EQ(token_full_path(path.c_str(), out, 5, 1), 0);  // "name" and its terminator
  EXPECT_STREQ(out, "name");
  EXPECT_EQ(token_full_path(path.c_str(), out, 4, 1), -1);
  // Five bytes were enough above, so it is the unknown selector that fails here.
  EXPECT_EQ(token_full_path(path.c_str(), out, 5, 7), -1);
}

TEST(GbkConversion, RoundTrips) {
  const struct {
    const char* gbk;
    const char* utf8;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xD6\xD0\xCE\xC4.log", "\xE4\xB8\xAD\xE6\x96\x87.log"},  // 中文.log
      {"\x95\x5C", "\xE6\x98\x9E"},                              // trail byte 0x5C
  };
  for (const auto& c : cases) {
    char out[64];
    // The result is the length in bytes without the terminator: the second case is 8 bytes in GBK
    // and 3 + 3 + 4 = 10 in UTF-8.
    EXPECT_EQ(sys_GbkToUtf8(c.gbk, out, sizeof(out)), static_cast<int32_t>(std::strlen(c.utf8)));
    EXPECT_STREQ(out, c.utf8);
    EXPECT_EQ(sys_Utf8ToGbk(c.utf8, out, sizeof(out)), static_cast<int32_t>(std::strlen(c.gbk)));
    EXPECT_STREQ(out, c.gbk);
  }
}

TEST(GbkConversion, FailsOnInvalidInputOrShortBuffer) {
  char out[64];
  // In order: a byte that UTF-8 never uses, a sequence cut short, an overlong form of "/", and a
  // surrogate.
  for (const char* bad_utf8 : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80"}) {
    EXPECT_EQ(sys_Utf8ToGbk(bad_utf8, out, sizeof(out)), -1) << bad_utf8;
  }
  for (const char* bad_gbk : {"\x80", "\xFF\xFF", "a\xD6"}) {
    EXPECT_EQ(sys_GbkToUtf8(bad_gbk, out, sizeof(out)), -1) << bad_gbk;
  }
  EXPECT_EQ(sys_GbkToUtf8("\xD6\xD0", out, 3), -1);  // three UTF-8 bytes need four
  EXPECT_EQ(sys_GbkToUtf8("\xD6\xD0", out, 4), 3);
  EXPECT_EQ(sys_Utf8ToGbk("abc", out, 3), -1);
  EXPECT_EQ(sys_GbkToUtf8(nullptr, out, sizeof(out)), -1);
}

}  // namespace
