/*
 * Checks UUID text and makes new UUIDs, either random or ordered by time. Both generators take 16
 * random bytes from a per-thread batch, overwrite the bits that have a fixed meaning and format
 * the rest as text. The time-ordered one also shares an atomic "last" value across threads.
 */
#include "tasks/uuid.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "vorn/text.h"

namespace vorn::coordinator {

bool validUUID(std::string_view s) {
  return is_uuid(s);
}

namespace {

// Random bytes fetched in batches: each call into the generator costs a
// system call (its fork check), one per claim otherwise.
bool randomBytes16(unsigned char* out) {
  thread_local unsigned char batch[512];
  // Starting at the full size makes a thread's first call fill the batch; each fill serves 512 /
  // 16 = 32 UUIDs.
  thread_local size_t used = sizeof batch;
  if (used == sizeof batch) {
    // On failure "used" stays at the end, so the next call tries the generator again.
    if (RAND_bytes(batch, sizeof batch) != 1) return false;
    used = 0;
  }
  std::memcpy(out, batch + used, 16);
  // Each byte is handed out once.
  std::memset(batch + used, 0, 16);
  used += 16;
  return true;
}

std::string uuidText(const unsigned char (&b)[16]) {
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

}  // namespace

std::optional<std::string> randomUUID() {
  unsigned char b[16];
  if (!randomBytes16(b)) return std::nullopt;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuidText(b);
}

std::optional<std::string> timeOrderedUUID() {
  unsigned char b[16];
  if (!randomBytes16(b)) return std::nullopt;
  static std::atomic<uint64_t> last{0};
  const auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  uint64_t prev = last.load(std::memory_order_relaxed);
  uint64_t us;
  do {
    // If the last value was 1000 and the clock still reads 1000, or has stepped back, this takes
    // 1001. A failed exchange reloads prev, and the value is worked out again.
    us = std::max(now, prev + 1);
  } while (!last.compare_exchange_weak(prev, us, std::memory_order_relaxed));
  // The low 32 bits go first, high byte leading; bits 32 to 47 follow in b[4] and b[5].
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(us >> (8 * (3 - i)));
  b[4] = static_cast<unsigned char>(us >> 40);
  b[5] = static_cast<unsigned char>(us >> 32);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x80);  // version 8
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return uuidText(b);
}

}  // namespace vorn::coordinator
