// Chain on OpenSSL's block function: the fastest path libcrypto offers on
// CPUs without SHA extensions (it picks its own SIMD code), and still free of
// the per-digest setup cost of the EVP interface. SHA256_Transform is
// deprecated in OpenSSL 3 but remains the only block-level entry point.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "sha256_internal.h"

namespace vorn::sha256_detail {
namespace {

// The padding block of a 64-byte message.
constexpr auto kPaddingBlock = [] {
  std::array<unsigned char, 64> b{};
  b[0] = 0x80;
  b[62] = 0x02;  // 512 bits, big-endian in the last eight bytes
  return b;
}();

}  // namespace

void chain_openssl(uint32_t h[8], uint64_t steps) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  alignas(16) unsigned char block[64];
  for (uint64_t step = 0; step < steps; ++step) {
    for (int k = 0; k < 8; ++k) {
      // The block is big-endian words of hex text; one store per word.
      uint32_t hi = __builtin_bswap32(hex_word(h[k] >> 16));
      uint32_t lo = __builtin_bswap32(hex_word(h[k] & 0xFFFFu));
      std::memcpy(block + 8 * k, &hi, 4);
      std::memcpy(block + 8 * k + 4, &lo, 4);
    }
    for (int k = 0; k < 8; ++k) ctx.h[k] = kInitialState[k];
    SHA256_Transform(&ctx, block);
    SHA256_Transform(&ctx, kPaddingBlock.data());
    for (int k = 0; k < 8; ++k) h[k] = ctx.h[k];
  }
}

}  // namespace vorn::sha256_detail
