// The protocol with the external GPU runner program: the request (n as a
// little-endian u64, then a and b as little-endian f32) on its standard input,
// exactly 4 * n bytes of finite f32 sums on its standard output, exit code 0.
//
// Thread-safe; each call starts and reaps its own runner process.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace vorn::worker {

// The request bytes for vectors a and b (8 + 4 * (|a| + |b|) bytes).
std::string encode_gpu_request(std::span<const float> a, std::span<const float> b);

// Runs the runner at `path` once on a and b and returns its n sums unaltered.
// Blocks until the runner has exited; sets no time limit. Errors carry one of
// the fixed texts ("VORN CUDA runtime unavailable", "Invalid GPU input",
// "Failed to launch VORN CUDA runtime" with the system error as its cause,
// "CUDA runtime failed: " + the runner's standard error, "Invalid CUDA output
// size", "Invalid GPU result") or the system's text for a failed write, read
// or wait.
Result<std::vector<float>> run_gpu_vector_add(const std::string& path, std::span<const float> a,
                                              std::span<const float> b);

// True when `path` names an existing regular file, symbolic links followed.
bool is_regular_file(const std::string& path);

}  // namespace vorn::worker
