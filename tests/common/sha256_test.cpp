/*
 * Checks that every way of computing the SHA-256 chain gives the same hex digest. A chain hashes
 * the input, then hashes the 64-character hex text of each digest again, once per iteration. Fixed
 * digests anchor the results, a plain loop over sha256_hex serves as the reference, and random
 * inputs compare the engines with each other. The hardware engine is compared only where the CPU
 * and build support it.
 */
#include "vorn/sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "vorn/hex.h"

namespace vorn {
namespace {

// Digest of the chain for "vorn-self-test" with one iteration, which means two hashes in all.
constexpr char kSelfTest[] = "61fbd283c5fc6330af9b910f4c745756ced766f085e44491632f512d21799c52";

std::string Chain(Sha256Engine engine, std::string_view input, uint64_t iterations) {
  // The engine writes through a raw pointer, so the string must already have room for the 64 hex
  // characters.
  std::string out(64, '\0');
  sha256_chain_hex_with(engine, input, iterations, out.data());
  return out;
}

// The chain spelled out with the one-shot digest, as the rule states it.
std::string ReferenceChain(std::string_view input, uint64_t iterations) {
  std::string data(input);
  // N iterations make N + 1 hashes, the last one in the return statement; with zero iterations the
  // result is just the digest of the input.
  for (uint64_t i = 0; i < iterations; ++i) data = sha256_hex(data);
  return sha256_hex(data);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, SelfTestDigestOnEveryEngine) {
  EXPECT_EQ(computeSHA256Batch("vorn-self-test", 1), kSelfTest);
  EXPECT_EQ(compute_sha256_batch("vorn-self-test", 1), kSelfTest);
  EXPECT_EQ(ReferenceChain("vorn-self-test", 1), kSelfTest);
  for (auto engine : {Sha256Engine::kPortable, Sha256Engine::kOpenSSL}) {
    EXPECT_EQ(Chain(engine, "vorn-self-test", 1), kSelfTest) << sha256_engine_name(engine);
  }
}

TEST(Sha256, NonPositiveIterationsGiveOneDigest) {
  // The count is signed here, so -5 must count as zero; turned into an unsigned number it would
  // ask for an enormous chain.
  EXPECT_EQ(computeSHA256Batch("x", 0), sha256_hex("x"));
  EXPECT_EQ(computeSHA256Batch("x", -5), sha256_hex("x"));
  EXPECT_EQ(compute_sha256_batch("x", 0), sha256_hex("x"));
}

struct ChainCase {
  std::string input;
  uint64_t iterations;
};

// Random inputs of up to 200 bytes; short chains, and every 50th a long one.
std::vector<ChainCase> RandomCases() {
  std::mt19937_64 rng(20240601);
  std::vector<ChainCase> cases;
  for (int t = 0; t < 300; ++t) {
    // Lengths 0 to 199 cross the SHA-256 padding edges: an input of 55 bytes still fits one
    // 64-byte block with its padding, one of 56 needs a second.
    std::string input(rng() % 200, '\0');
    for (char& c : input) c = static_cast<char>(rng());
    uint64_t iterations = rng() % 64;
    // Replaces the short count for six of the 300 cases with 1000 to 5999 iterations.
    if (t % 50 == 0) iterations = 1000 + rng() % 5000;
    cases.push_back({std::move(input), iterations});
  }
  return cases;
}

TEST(Sha256, EnginesAgreeOnRandomInputs) {
  for (const auto& [input, iterations] : RandomCases()) {
    std::string expected = Chain(Sha256Engine::kPortable, input, iterations);
    EXPECT_EQ(Chain(Sha256Engine::kOpenSSL, input, iterations), expected);
    EXPECT_EQ(compute_sha256_batch(input, iterations), expected);
    // The long chains skip the slower reference and are compared between the engines only.
    if (iterations < 64) {
      EXPECT_EQ(ReferenceChain(input, iterations), expected);
    }
  }
}

TEST(Sha256, ShaExtensionsAgreeWithPortable) {
  // Without them the kShaNi engine is the portable one, and this would
  // compare it with itself.
  if (!sha256_ni_available()) GTEST_SKIP() << "this CPU (or build) has no SHA extensions";
  EXPECT_EQ(Chain(Sha256Engine::kShaNi, "vorn-self-test", 1), kSelfTest);
  for (const auto& [input, iterations] : RandomCases()) {
    EXPECT_EQ(Chain(Sha256Engine::kShaNi, input, iterations),
              Chain(Sha256Engine::kPortable, input, iterations));
  }
}

TEST(Sha256, EngineReport) {
  Sha256Engine engine = sha256_engine();
  // Holds in both directions: the extensions must be chosen when available, and not reported when
  // absent.
  EXPECT_EQ(engine == Sha256Engine::kShaNi, sha256_ni_available());
  EXPECT_STRNE(sha256_engine_name(engine), "");
}

TEST(Hex, LowerCaseWithoutGaps) {
  uint8_t bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
  std::string hex = hex_lower(bytes, 256);
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) {
    // Byte i takes positions 2i and 2i + 1, high half first: byte 0x1f puts '1' at 62 and 'f' at
    // 63.
    EXPECT_EQ(hex[2 * i], kDigits[i >> 4]);
    EXPECT_EQ(hex[2 * i + 1], kDigits[i & 15]);
  }
}

}  // namespace
}  // namespace vorn
