// Internals of the SHA-256 chain: constants and the per-engine step loops.
#pragma once

#include <array>
#include <cstdint>

namespace vorn::sha256_detail {

inline constexpr std::array<uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline constexpr std::array<uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr uint32_t rotr(uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}
constexpr uint32_t small_sigma0(uint32_t x) {
  return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3);
}
constexpr uint32_t small_sigma1(uint32_t x) {
  return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10);
}

// The second block of every 64-byte message is the same padding block
// (0x80, zeros, bit length 512), so its schedule plus the round constants is
// computed once, at compile time: kPaddingScheduleK[i] = W[i] + K[i].
inline constexpr std::array<uint32_t, 64> kPaddingScheduleK = [] {
  std::array<uint32_t, 64> w{};
  w[0] = 0x80000000u;
  w[15] = 512;  // message length in bits
  for (int i = 16; i < 64; ++i) {
    w[i] = small_sigma1(w[i - 2]) + w[i - 7] + small_sigma0(w[i - 15]) + w[i - 16];
  }
  for (int i = 0; i < 64; ++i) w[i] += kRoundConstants[i];
  return w;
}();

// Each engine runs `steps` chain steps on the digest words `h` (h[0] is the
// first four bytes, big-endian): h = SHA-256(lower-case hex text of h).
void chain_portable(uint32_t h[8], uint64_t steps);
void chain_openssl(uint32_t h[8], uint64_t steps);
#if defined(VORN_HAVE_SHA_NI)
void chain_sha_ni(uint32_t h[8], uint64_t steps);
#endif

// Four lower-case hex characters of a 16-bit value packed as a big-endian
// message word (first character in the top byte). Branch-free.
inline uint32_t hex_word(uint32_t v) {
  uint32_t x = ((v & 0xF000u) << 12) | ((v & 0x0F00u) << 8) | ((v & 0x00F0u) << 4) | (v & 0x000Fu);
  // A nibble above 9 carries into bit 4 of its byte after adding 6.
  uint32_t letters = ((x + 0x06060606u) >> 4) & 0x01010101u;
  return x + 0x30303030u + letters * 39u;
}

}  // namespace vorn::sha256_detail
