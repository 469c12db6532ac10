// Plain C++ chain: two compressions per step, the second with the padding
// block's schedule taken from a table.
#include <cstring>

#include "sha256_internal.h"

namespace vorn::sha256_detail {
namespace {

constexpr uint32_t big_sigma0(uint32_t x) {
  return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22);
}
constexpr uint32_t big_sigma1(uint32_t x) {
  return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25);
}

// 64 rounds over `wk` (schedule plus constants), added into `s`.
inline void rounds(uint32_t s[8], const uint32_t* wk) {
  uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + big_sigma1(e) + (g ^ (e & (f ^ g))) + wk[i];
    uint32_t t2 = big_sigma0(a) + ((a & b) | (c & (a | b)));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  s[0] += a;
  s[1] += b;
  s[2] += c;
  s[3] += d;
  s[4] += e;
  s[5] += f;
  s[6] += g;
  s[7] += h;
}

}  // namespace

void chain_portable(uint32_t h[8], uint64_t steps) {
  for (uint64_t step = 0; step < steps; ++step) {
    uint32_t w[64];
    for (int k = 0; k < 8; ++k) {
      w[2 * k] = hex_word(h[k] >> 16);
      w[2 * k + 1] = hex_word(h[k] & 0xFFFFu);
    }
    for (int i = 16; i < 64; ++i) {
      w[i] = small_sigma1(w[i - 2]) + w[i - 7] + small_sigma0(w[i - 15]) + w[i - 16];
    }
    for (int i = 0; i < 64; ++i) w[i] += kRoundConstants[i];
    std::memcpy(h, kInitialState.data(), 32);
    rounds(h, w);
    rounds(h, kPaddingScheduleK.data());
  }
}

}  // namespace vorn::sha256_detail
