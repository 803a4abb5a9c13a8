// CRC-32 (IEEE 802.3), slicing by eight: it runs over every archived path and
// file, and archives move between platforms, so one portable implementation.
#include <array>
#include <cstring>

#include "kelpra.h"

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Table 0 holds the remainder of each single byte, and table t that of the same byte followed by t
// zero bytes, so eight lookups can be joined by XOR.
constexpr Tables MakeTables() {
  Tables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    // 0u - (crc & 1u) is all ones for a set low bit and zero otherwise, which applies the
    // polynomial without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    tables[0][i] = crc;
  }
  for (uint32_t i = 0; i < 256; ++i) {
    for (size_t t = 1; t < 8; ++t) {
      tables[t][i] = (tables[t - 1][i] >> 8) ^ tables[0][tables[t - 1][i] & 0xFFu];
    }
  }
  return tables;
}

constexpr Tables kTables = MakeTables();

uint32_t LoadLittle32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

extern "C" KELPRA_API uint32_t crc32(const void* data, uint32_t length) {
  // Null counts as empty input, whose result is 0.
  if (data == nullptr) length = 0;
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  while (length >= 8) {
    // Only the first four bytes meet the running value. Byte 0 has seven bytes after it and takes
    // table 7; byte 7 takes table 0.
    const uint32_t low = LoadLittle32(bytes) ^ crc;
    const uint32_t high = LoadLittle32(bytes + 4);
    crc = kTables[7][low & 0xFFu] ^ kTables[6][(low >> 8) & 0xFFu] ^
          kTables[5][(low >> 16) & 0xFFu] ^ kTables[4][low >> 24] ^ kTables[3][high & 0xFFu] ^
          kTables[2][(high >> 8) & 0xFFu] ^ kTables[1][(high >> 16) & 0xFFu] ^
          kTables[0][high >> 24];
    bytes += 8;
    length -= 8;
  }
  while (length-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *bytes++) & 0xFFu];
  return crc ^ 0xFFFFFFFFu;
}
