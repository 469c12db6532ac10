// SHA-256 digests and the workload's digest chain.
//
// The chain: digest the input; then `iterations` times replace the data by the
// 64-character lower-case hex text of its digest and digest again; the answer
// is the hex text of the last digest (iterations + 1 digests in all).
// Every step after the first hashes exactly 64 bytes, so it runs at the speed
// of the compression function: x86 SHA extensions when the CPU has them
// (chosen at run time), OpenSSL's block function otherwise.
//
// All functions are thread-safe and never fail.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 of `data`.
Sha256Digest sha256(std::string_view data);

// SHA-256 of `data` as 64 lower-case hex characters (also the worker-token hash).
std::string sha256_hex(std::string_view data);

// The chain, writing the 64 hex characters of the result to `out` (no NUL).
void sha256_chain_hex(std::string_view input, uint64_t iterations, char out[64]);

// The coordinator's name for the chain; iterations of 0 or less give one digest.
std::string computeSHA256Batch(std::string_view input, int64_t iterations);

// The worker's name for the same chain. Tests no bound; callers do.
std::string compute_sha256_batch(std::string_view input, uint64_t iterations);

// Implementation choice, for tests and benchmarks.
enum class Sha256Engine : uint8_t {
  kPortable,  // plain C++ compression with the padding block's schedule precomputed
  kShaNi,     // x86 SHA extensions
  kOpenSSL,   // OpenSSL's block function (its own best code for the CPU)
};

// True when this CPU (and build) can run Sha256Engine::kShaNi.
bool sha256_ni_available();

// The engine the functions above use on this machine: kShaNi when available,
// else kOpenSSL.
Sha256Engine sha256_engine();

// "sha-ni", "openssl" or "portable".
const char* sha256_engine_name(Sha256Engine engine);

// The chain on a chosen engine. kShaNi falls back to kPortable when unavailable.
void sha256_chain_hex_with(Sha256Engine engine, std::string_view input, uint64_t iterations,
                           char out[64]);

}  // namespace vorn
