/*
 * Returns 1 when the whole text is an optionally signed decimal number within int32_t, else 0.
 */
#include <cstdint>

#include "kelpra.h"

extern "C" KELPRA_API int32_t get_str_type(const char* text, int32_t /*flags*/) {
  if (text == nullptr) return 0;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text == '\0') return 0;
  // Accumulated as a magnitude so INT32_MIN itself fits.
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  int64_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return 0;
    value = value * 10 + (*text - '0');
    // Checked after each digit, so value cannot overflow; "-2147483648" passes, "2147483648" does
    // not.
    if (value > limit) return 0;
  }
  return 1;
}
