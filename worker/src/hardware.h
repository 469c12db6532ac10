// What the machine offers: CPUs, memory and an NVIDIA GPU, learned once at
// start; the GPU probe through the runner; the capability list and the
// start-up summary.
//
// Detection never fails: whatever cannot be learned takes its fallback.
// Functions are thread-compatible; detection runs once, before any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::worker {

struct Hardware {
  uint64_t cpu_cores = 1;
  uint64_t memory_bytes = 0;
  std::string gpu_vendor;
  std::string gpu_model;
  uint64_t gpu_vram_bytes = 0;
  std::string gpu_driver;
  std::string cuda_version;
  // How many GPUs nvidia-smi listed (0 without one): how many GPU tasks may
  // run at once.
  uint64_t gpu_count = 0;
};

struct NvidiaInfo {
  std::string name;
  uint64_t memory_mib = 0;
  std::string driver;
  std::string cuda_version;
  uint64_t count = 1;  // the GPUs listed, the first one included
};

// The first GPU described by `nvidia-smi --query-gpu=name,memory.total,
// driver_version --format=csv,noheader,nounits` output; nullopt when the
// output is empty, not UTF-8, has fewer than three pieces or a memory field
// that is not an unsigned decimal. `count` is the number of lines, from the
// first on, that describe a GPU by the same rules.
std::optional<NvidiaInfo> parse_nvidia_smi(std::string_view output);

// The last line of `nvcc --version` output ("" when there is none, or when
// the output is not UTF-8).
std::string parse_nvcc_version(std::string_view output);

// Runs nvidia-smi and, when it reports a GPU, nvcc (both through PATH).
std::optional<NvidiaInfo> detect_nvidia();

// The machine's hardware; never fails.
Hardware detect_hardware();

// Builds the Hardware record from already-learned parts (vram saturates at
// the u64 limit).
Hardware make_hardware(uint64_t cpu_cores, uint64_t memory_bytes,
                       const std::optional<NvidiaInfo>& gpu);

// True only when a GPU was found and the runner at `gpu_worker` adds
// [1.5, -2.0] and [2.0, 4.0] to exactly [3.5, 2.0]. Prints nothing.
bool gpu_probe(const Hardware& hardware, const std::string& gpu_worker);

// "cpu", every workload kind in the registry's order, and "gpu" when the
// probe passed.
std::vector<std::string> capability_list(bool gpu_ok);

// The start-up summary, one line each, without line ends.
std::vector<std::string> summary_lines(const Hardware& hardware, bool gpu_ok,
                                       const std::vector<std::string>& capabilities);

}  // namespace vorn::worker
