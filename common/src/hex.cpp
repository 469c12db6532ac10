#include "vorn/hex.h"

namespace vorn {

void hex_lower(const uint8_t* bytes, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) {
    // 'a' - '0' - 10 == 39: add it only for nibbles above 9, selected by a mask.
    unsigned hi = bytes[i] >> 4;
    unsigned lo = bytes[i] & 0x0f;
    out[2 * i] = static_cast<char>('0' + hi + (39 & -((hi + 6) >> 4)));
    out[2 * i + 1] = static_cast<char>('0' + lo + (39 & -((lo + 6) >> 4)));
  }
}

std::string hex_lower(const uint8_t* bytes, size_t n) {
  std::string s(2 * n, '\0');
  hex_lower(bytes, n, s.data());
  return s;
}

}  // namespace vorn
