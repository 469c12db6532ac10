// The start-up self-test behind "--check": the CPU SHA-256 chain against a
// known digest, and the outcome of the GPU probe that already ran.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "error.h"

namespace vorn::worker {

using Sha256Chain = std::function<std::string(std::string_view, uint64_t)>;

// Prints "CPU SHA-256: PASS" and the GPU line to `out` and succeeds, or fails
// with "CPU SHA-256 self-test failed" (printing nothing) when `chain` gives
// anything but the known digest for "vorn-self-test" with 1 iteration.
Status run_self_test(bool gpu_ok, std::ostream& out, const Sha256Chain& chain);

// The same with the real chain.
Status run_self_test(bool gpu_ok, std::ostream& out);

}  // namespace vorn::worker
