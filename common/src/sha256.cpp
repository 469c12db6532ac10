#include "vorn/sha256.h"
#include <openssl/evp.h>
#include "vorn/hex.h"
namespace vorn {
Sha256Digest sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}
std::string sha256_hex(std::string_view data) {
  Sha256Digest d = sha256(data);
  return hex_lower(d.data(), d.size());
}
void sha256_chain_hex(std::string_view input, uint64_t iterations, char out[64]) {
  Sha256Digest d = sha256(input);
  for (uint64_t i = 0; i < iterations; ++i) {
    hex_lower(d.data(), d.size(), out);
    d = sha256(std::string_view(out, 64));
  }
  hex_lower(d.data(), d.size(), out);
}
std::string computeSHA256Batch(std::string_view input, int64_t iterations) {
  std::string s(64, '\0');
  sha256_chain_hex(input, iterations > 0 ? static_cast<uint64_t>(iterations) : 0, s.data());
  return s;
}
std::string compute_sha256_batch(std::string_view input, uint64_t iterations) {
  std::string s(64, '\0');
  sha256_chain_hex(input, iterations, s.data());
  return s;
}
bool sha256_ni_available() {
  return false;
}
Sha256Engine sha256_engine() {
  return Sha256Engine::kPortable;
}
const char* sha256_engine_name(Sha256Engine e) {
  return e == Sha256Engine::kShaNi ? "sha-ni" : "portable";
}
void sha256_chain_hex_with(Sha256Engine, std::string_view input, uint64_t iterations,
                           char out[64]) {
  sha256_chain_hex(input, iterations, out);
}
}  // namespace vorn
