/*
 * Learns the CPU count, memory and GPU from the system and from the output of nvidia-smi and nvcc,
 * then turns them into a Hardware record. The parsers and make_hardware work on plain values,
 * apart from the code that runs programs. A detected GPU is not yet a usable one: gpu_probe needs
 * the finished record, and its verdict then decides both the capability list and what the summary
 * shows.
 */
#include "hardware.h"

#include <sched.h>
#include <unistd.h>

#include <limits>

#include "gpu_runner.h"
#include "process.h"
#include "vorn/text.h"
#include "vorn/workload.h"
#include "vorn/workload_kinds.h"

namespace vorn::worker {
namespace {

constexpr uint64_t kMiB = 1048576;

uint64_t total_memory_bytes() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the casts below would turn into a huge count; 0 stands
  // for unknown memory.
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

uint64_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the CPUs this process may run on, which can be fewer than the machine
  // has.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<uint64_t>(count) : 1;
}

// An unsigned decimal: digits with an optional leading '+', within u64.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161, digit 5 gives exactly the u64 maximum and passes; digit 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// One line of nvidia-smi's CSV: name, memory in MiB, driver, trimmed.
std::optional<NvidiaInfo> parse_gpu_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> pieces;
  for (;;) {
    size_t comma = line.find(',');
    // Without a further comma the count is npos, so substr takes the rest of the line as the last
    // piece.
    pieces.push_back(trim_space(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  if (pieces.size() < 3) return std::nullopt;
  std::optional<uint64_t> mib = parse_unsigned(pieces[1]);
  if (!mib) return std::nullopt;
  NvidiaInfo info;
  info.name = std::string(pieces[0]);
  info.memory_mib = *mib;
  info.driver = std::string(pieces[2]);
  return info;
}

std::string join_capabilities(const std::vector<std::string>& caps) {
  std::string out = "[";
  for (size_t i = 0; i < caps.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + caps[i] + "\"";
  }
  return out + "]";
}

}  // namespace

std::optional<NvidiaInfo> parse_nvidia_smi(std::string_view output) {
  if (output.empty() || !is_valid_utf8(output)) return std::nullopt;
  std::optional<NvidiaInfo> first;
  for (;;) {
    const size_t nl = output.find('\n');
    std::optional<NvidiaInfo> gpu = parse_gpu_line(output.substr(0, nl));
    if (!first) {
      // The first line must describe a GPU, or the whole output is rejected. Later lines that do
      // not parse, such as the empty one after a final line feed, are merely not counted.
      if (!gpu) return std::nullopt;
      first = std::move(gpu);
    } else if (gpu) {
      ++first->count;
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return first;
}

std::string parse_nvcc_version(std::string_view output) {
  if (!is_valid_utf8(output)) return "";
  // A final line end closes the last line rather than opening an empty one.
  if (!output.empty() && output.back() == '\n') {
    output.remove_suffix(1);
    if (!output.empty() && output.back() == '\r') output.remove_suffix(1);
  }
  size_t nl = output.rfind('\n');
  // For "a\nb\n" the trimming above leaves "a\nb", and the result is "b".
  return std::string(nl == std::string_view::npos ? output : output.substr(nl + 1));
}

std::optional<NvidiaInfo> detect_nvidia() {
  ProcessRequest smi;
  smi.program = "nvidia-smi";
  smi.search_path = true;
  smi.args = {"--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"};
  ProcessResult ran = run_process(smi);
  if (!ran.exited_ok()) return std::nullopt;
  std::optional<NvidiaInfo> info = parse_nvidia_smi(ran.out);
  if (!info) return std::nullopt;

  ProcessRequest nvcc;
  nvcc.program = "nvcc";
  nvcc.search_path = true;
  nvcc.args = {"--version"};
  ProcessResult compiler = run_process(nvcc);
  // A missing or failing nvcc leaves cuda_version empty but keeps the GPU.
  if (compiler.exited_ok()) info->cuda_version = parse_nvcc_version(compiler.out);
  return info;
}

Hardware make_hardware(uint64_t cpu_cores, uint64_t memory_bytes,
                       const std::optional<NvidiaInfo>& gpu) {
  Hardware hw;
  hw.cpu_cores = cpu_cores;
  hw.memory_bytes = memory_bytes;
  if (gpu) {
    hw.gpu_vendor = "NVIDIA";
    hw.gpu_model = gpu->name;
    hw.gpu_driver = gpu->driver;
    hw.cuda_version = gpu->cuda_version;
    hw.gpu_count = gpu->count;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // Dividing the limit avoids the overflow that the product could cause. 24576 MiB becomes
    // 25769803776 bytes; anything above 17592186044415 MiB saturates.
    hw.gpu_vram_bytes = gpu->memory_mib > kMax / kMiB ? kMax : gpu->memory_mib * kMiB;
  }
  return hw;
}

Hardware detect_hardware() {
  uint64_t memory = total_memory_bytes();
  uint64_t cpus = available_cpus();
  return make_hardware(cpus, memory, detect_nvidia());
}

bool gpu_probe(const Hardware& hardware, const std::string& gpu_worker) {
  // An empty model is the mark of no detected GPU, so the runner is not started.
  if (hardware.gpu_model.empty()) return false;
  const float a[] = {1.5f, -2.0f};
  const float b[] = {2.0f, 4.0f};
  Result<std::vector<float>> sums = run_gpu_vector_add(gpu_worker, a, b);
  // Exact comparison works because the inputs and both sums are representable in binary floating
  // point without rounding.
  return sums.ok() && sums->size() == 2 && (*sums)[0] == 3.5f && (*sums)[1] == 2.0f;
}

std::vector<std::string> capability_list(bool gpu_ok) {
  std::vector<std::string> caps = {std::string(kDeviceCpu)};
  for (const WorkloadKind* kind : workload_kinds()) caps.emplace_back(kind->name);
  if (gpu_ok) caps.emplace_back(kDeviceGpu);
  return caps;
}

std::vector<std::string> summary_lines(const Hardware& hardware, bool gpu_ok,
                                       const std::vector<std::string>& capabilities) {
  const std::string rule(32, '=');
  std::vector<std::string> lines = {rule, " VORN Worker Agent v0.3", rule};
  lines.push_back("CPU cores: " + std::to_string(hardware.cpu_cores));
  // Integer division drops any partial MiB.
  lines.push_back("Memory: " + std::to_string(hardware.memory_bytes / kMiB) + " MB");
  // This follows the probe rather than detection, so a GPU that was found but failed the probe is
  // still reported as CPU-only.
  if (gpu_ok) {
    lines.push_back("GPU: " + hardware.gpu_model);
    lines.push_back("GPU VRAM: " + std::to_string(hardware.gpu_vram_bytes / kMiB) + " MB");
  } else {
    lines.push_back("GPU: CPU-only mode");
  }
  lines.push_back("Capabilities: " + join_capabilities(capabilities));
  return lines;
}

}  // namespace vorn::worker
