/*
 * Compares one run of the given SHA-256 chain with a stored digest before printing anything, so a
 * mismatch leaves the output empty; the GPU flag only picks the wording of the second line and
 * never causes failure.
 */
#include "self_test.h"

#include "vorn/sha256.h"

namespace vorn::worker {

Status run_self_test(bool gpu_ok, std::ostream& out, const Sha256Chain& chain) {
  constexpr std::string_view kExpected =
      "61fbd283c5fc6330af9b910f4c745756ced766f085e44491632f512d21799c52";
  if (chain("vorn-self-test", 1) != kExpected) return Error("CPU SHA-256 self-test failed");
  out << "CPU SHA-256: PASS" << std::endl;
  out << (gpu_ok ? "NVIDIA CUDA vector add: PASS" : "NVIDIA CUDA vector add: UNAVAILABLE")
      << std::endl;
  return Status();
}

Status run_self_test(bool gpu_ok, std::ostream& out) {
  return run_self_test(gpu_ok, out, [](std::string_view input, uint64_t iterations) {
    return compute_sha256_batch(input, iterations);
  });
}

}  // namespace vorn::worker
