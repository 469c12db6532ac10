/*
 * Checks UUID text with the shared is_uuid and builds random version 4 ids from OpenSSL's
 * generator, written as lower-case hex.
 */
#include "api/uuid.h"

#include <openssl/rand.h>

#include "vorn/text.h"

namespace vorn::coordinator {

bool validUUID(std::string_view s) {
  return is_uuid(s);
}

std::optional<std::string> randomUUID() {
  unsigned char b[16];
  // Without fresh random bytes there is no id: the caller gets nullopt and must handle it.
  if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace vorn::coordinator
