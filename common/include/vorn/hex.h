// Lower-case hexadecimal text of bytes, without branches or allocation.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn {

// Writes 2*n lower-case hex characters for `bytes[0..n)` to `out` (no NUL).
void hex_lower(const uint8_t* bytes, size_t n, char* out);

// Same, as a new string.
std::string hex_lower(const uint8_t* bytes, size_t n);

}  // namespace vorn
