// SHA256() is deprecated in OpenSSL 3 in favour of EVP, which costs more per
// digest than hashing a short text does.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "vorn/sha256.h"

#include <openssl/sha.h>

#include "sha256_internal.h"
#include "vorn/hex.h"

#if defined(VORN_HAVE_SHA_NI)
#include <cpuid.h>
#endif

namespace vorn {
namespace {

using ChainFn = void (*)(uint32_t*, uint64_t);

// The SHA chain also uses byte shuffles from SSSE3 and blends from SSE4.1, so all three features
// must be present. A CPUID leaf that the processor does not offer counts as no support.
bool detect_sha_ni() {
#if defined(VORN_HAVE_SHA_NI)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  bool sha = b & (1u << 29);
  return ssse3 && sse41 && sha;
#else
  return false;
#endif
}

// Detection runs once, on the first call, and the answer is kept for the life of the process.
bool sha_ni_present() {
  static const bool present = detect_sha_ni();
  return present;
}

// Asking for the SHA extensions where the CPU or the build lacks them yields the portable chain,
// so the returned pointer can always be called.
ChainFn chain_for(Sha256Engine engine) {
  switch (engine) {
#if defined(VORN_HAVE_SHA_NI)
    case Sha256Engine::kShaNi:
      if (sha_ni_present()) return sha256_detail::chain_sha_ni;
      return sha256_detail::chain_portable;
#endif
    case Sha256Engine::kOpenSSL:
      return sha256_detail::chain_openssl;
    default:
      return sha256_detail::chain_portable;
  }
}

// Writes each word with its highest byte first, the order in which run_chain packed them, so the
// text does not depend on the machine's byte order.
void words_to_hex(const uint32_t h[8], char out[64]) {
  uint8_t bytes[32];
  for (int k = 0; k < 8; ++k) {
    bytes[4 * k] = static_cast<uint8_t>(h[k] >> 24);
    bytes[4 * k + 1] = static_cast<uint8_t>(h[k] >> 16);
    bytes[4 * k + 2] = static_cast<uint8_t>(h[k] >> 8);
    bytes[4 * k + 3] = static_cast<uint8_t>(h[k]);
  }
  hex_lower(bytes, 32, out);
}

// The input is hashed once before the chain, and each iteration then hashes the previous digest's
// 64 hex characters. An iteration count of 0 gives the plain SHA-256 of the input, and 1 gives two
// hashes in total.
void run_chain(ChainFn chain, std::string_view input, uint64_t iterations, char out[64]) {
  Sha256Digest first = sha256(input);
  uint32_t h[8];
  for (int k = 0; k < 8; ++k) {
    h[k] = static_cast<uint32_t>(first[4 * k]) << 24 |
           static_cast<uint32_t>(first[4 * k + 1]) << 16 |
           static_cast<uint32_t>(first[4 * k + 2]) << 8 | static_cast<uint32_t>(first[4 * k + 3]);
  }
  if (iterations > 0) chain(h, iterations);
  words_to_hex(h, out);
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  // The one-shot function: EVP_Digest looks the algorithm up and allocates a
  // context on every call, several times the cost of hashing a token.
  Sha256Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

std::string sha256_hex(std::string_view data) {
  Sha256Digest d = sha256(data);
  return hex_lower(d.data(), d.size());
}

bool sha256_ni_available() {
  return sha_ni_present();
}

Sha256Engine sha256_engine() {
  // OpenSSL is the fallback here; the portable engine runs only when requested by name through
  // sha256_chain_hex_with.
  return sha_ni_present() ? Sha256Engine::kShaNi : Sha256Engine::kOpenSSL;
}

const char* sha256_engine_name(Sha256Engine engine) {
  switch (engine) {
    case Sha256Engine::kShaNi:
      return "sha-ni";
    case Sha256Engine::kOpenSSL:
      return "openssl";
    default:
      return "portable";
  }
}

// The engine affects speed only, since each one computes the same chain. Exactly 64 characters go
// to out, with no terminating NUL.
void sha256_chain_hex_with(Sha256Engine engine, std::string_view input, uint64_t iterations,
                           char out[64]) {
  run_chain(chain_for(engine), input, iterations, out);
}

void sha256_chain_hex(std::string_view input, uint64_t iterations, char out[64]) {
  // The engine is chosen on the first call and reused, so later calls skip the selection.
  static const ChainFn chain = chain_for(sha256_engine());
  run_chain(chain, input, iterations, out);
}

std::string computeSHA256Batch(std::string_view input, int64_t iterations) {
  std::string s(64, '\0');
  // Negative counts are treated as 0, because a direct conversion to unsigned would ask for an
  // enormous chain.
  sha256_chain_hex(input, iterations > 0 ? static_cast<uint64_t>(iterations) : 0, s.data());
  return s;
}

// Takes an unsigned count as it stands, without a limit; run checks the range before calling it.
std::string compute_sha256_batch(std::string_view input, uint64_t iterations) {
  std::string s(64, '\0');
  sha256_chain_hex(input, iterations, s.data());
  return s;
}

}  // namespace vorn
