// The SHA-256 chain in steps per second, next to two OpenSSL references run
// the same way: the EVP interface with one reused context, and the block
// function SHA256_Transform (two blocks per step).
#define OPENSSL_SUPPRESS_DEPRECATED 1  // SHA256_Transform, the block-level reference
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "vorn/sha256.h"

namespace {

// Measures a hash chain in which each step hashes the 64 hex characters of the digest before it.
// Two benchmarks call the library's chain, with its default engine or a named one, and two
// references write the chain out by hand over OpenSSL. All of them run kSteps steps per iteration
// and report them as items, so their rates compare directly.
constexpr uint64_t kSteps = 100000;
constexpr char kDigits[] = "0123456789abcdef";

// Writes the high half of each byte first, so 0xaf becomes "af". The output needs room for 64
// characters and gets no terminator.
void to_hex(const unsigned char* bytes, char* out) {
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
}

void BM_ChainEngine(benchmark::State& state, vorn::Sha256Engine engine) {
  char out[64];
  for (auto _ : state) {
    vorn::sha256_chain_hex_with(engine, "vorn-bench", kSteps, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSteps));
  state.SetLabel(vorn::sha256_engine_name(engine));
}

void BM_ChainDefault(benchmark::State& state) {
  char out[64];
  for (auto _ : state) {
    vorn::sha256_chain_hex("vorn-bench", kSteps, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSteps));
  // Asks which engine is in use, so that the report names the one behind the default figure.
  state.SetLabel(vorn::sha256_engine_name(vorn::sha256_engine()));
}

void BM_ReferenceEvp(benchmark::State& state) {
  // Created once outside the loop, so the timing holds no context allocation.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha256();
  unsigned char digest[32];
  char hex[64];
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    // The length 10 leaves out the literal's terminating zero, which would change the digest.
    EVP_DigestUpdate(ctx, "vorn-bench", 10);
    EVP_DigestFinal_ex(ctx, digest, &len);
    for (uint64_t i = 0; i < kSteps; ++i) {
      to_hex(digest, hex);
      // A finalised context must be initialised again before it takes the next message. The digest
      // has already been copied to hex, so it can be overwritten.
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, hex, 64);
      EVP_DigestFinal_ex(ctx, digest, &len);
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSteps));
}

void BM_ReferenceTransform(benchmark::State& state) {
  // A 64-byte message fills one block exactly, so its padding is a whole second block that never
  // changes: the 0x80 marker, zeros, and the bit length as a big-endian number at the end. 512 is
  // 0x0200, so byte 62 holds 2 and byte 63 stays 0.
  unsigned char padding[64] = {0x80};
  padding[62] = 0x02;  // 512 bits
  static const uint32_t kIv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  unsigned char digest[32];
  char block[64];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>("vorn-bench"), 10, digest);
    for (uint64_t i = 0; i < kSteps; ++i) {
      to_hex(digest, block);
      // Each step is a new message, so the state goes back to SHA-256's starting words. Without
      // this the block would be hashed as a continuation of the previous step.
      std::memcpy(ctx.h, kIv, sizeof kIv);
      SHA256_Transform(&ctx, reinterpret_cast<const unsigned char*>(block));
      // Must follow the message block, since it carries on from the state that block left.
      SHA256_Transform(&ctx, padding);
      // Writes the state words big-endian, as the digest format requires: 0x6a09e667 becomes the
      // bytes 6a 09 e6 67.
      for (int k = 0; k < 8; ++k) {
        digest[4 * k] = static_cast<unsigned char>(ctx.h[k] >> 24);
        digest[4 * k + 1] = static_cast<unsigned char>(ctx.h[k] >> 16);
        digest[4 * k + 2] = static_cast<unsigned char>(ctx.h[k] >> 8);
        digest[4 * k + 3] = static_cast<unsigned char>(ctx.h[k]);
      }
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSteps));
}

BENCHMARK(BM_ChainDefault)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChainEngine, sha_ni, vorn::Sha256Engine::kShaNi)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChainEngine, openssl_blocks, vorn::Sha256Engine::kOpenSSL)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ChainEngine, portable, vorn::Sha256Engine::kPortable)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceEvp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceTransform)->Unit(benchmark::kMillisecond);

}  // namespace
