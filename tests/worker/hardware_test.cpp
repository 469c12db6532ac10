/*
 * Checks how the worker describes its machine, from the text of the vendor tools to the lines it
 * prints at start-up. Text from nvidia-smi goes through parse_nvidia_smi into an optional
 * NvidiaInfo, which make_hardware turns into a Hardware; summary_lines and gpu_probe then work
 * from that. The earlier tests pass literal text or hand-filled structs, so they start no process.
 * The Detection tests run detect_hardware and gpu_probe against fake programs, steered by
 * environment variables that have to be set before the call they affect.
 */
#include "hardware.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace vorn::worker {
namespace {

TEST(NvidiaSmi, FirstLineThreePiecesTrimmed) {
  std::optional<NvidiaInfo> info = parse_nvidia_smi(
      "  NVIDIA GeForce RTX 4090 ,  24564 , 550.54.14  \n"
      "NVIDIA A100, 81920, 535.1\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(info->memory_mib, 24564u);
  EXPECT_EQ(info->driver, "550.54.14");

  Hardware hw = make_hardware(8, 1, info);
  EXPECT_EQ(hw.gpu_vendor, "NVIDIA");
  EXPECT_EQ(hw.gpu_model, "NVIDIA GeForce RTX 4090");
  // 24564 MiB times 1048576 bytes is 25757220864, so the size is taken as binary megabytes.
  EXPECT_EQ(hw.gpu_vram_bytes, 25757220864u);
  EXPECT_EQ(hw.gpu_driver, "550.54.14");
}

TEST(NvidiaSmi, Variants) {
  struct Case {
    const char* output;
    bool gpu;
    uint64_t mib;
    const char* driver;
  };
  // The memory piece has to be a whole unsigned number: a leading plus passes, while a minus, a
  // unit, N/A or nothing rejects the line. 18446744073709551615 is the largest 64-bit value, and
  // one more is refused rather than wrapped. Pieces after the third are ignored, and a byte that
  // is not valid UTF-8 (\xff) rejects the line.
  const Case cases[] = {
      {"GPU, 1024, 1.0", true, 1024, "1.0"},
      {"GPU, +1024, 1.0\r\n", true, 1024, "1.0"},
      {"GPU, 1024, 1.0, extra, more", true, 1024, "1.0"},
      {"GPU,\t7\t,drv\n", true, 7, "drv"},
      {"GPU, 18446744073709551615, d", true, 18446744073709551615u, "d"},
      {"GPU, 18446744073709551616, d", false, 0, ""},
      {"GPU, N/A, 550.1", false, 0, ""},
      {"GPU, 24564", false, 0, ""},
      {"GPU, -5, d", false, 0, ""},
      {"GPU, 12 MiB, d", false, 0, ""},
      {"GPU, , d", false, 0, ""},
      {"GPU, +, d", false, 0, ""},
      {"", false, 0, ""},
      {"\n", false, 0, ""},
      {"GP\xff, 10, d", false, 0, ""},
  };
  for (const Case& c : cases) {
    std::optional<NvidiaInfo> info = parse_nvidia_smi(c.output);
    ASSERT_EQ(info.has_value(), c.gpu) << c.output;
    // Rejected rows hold no info to look at; their mib and driver values are only fillers.
    if (!c.gpu) continue;
    EXPECT_EQ(info->memory_mib, c.mib) << c.output;
    EXPECT_EQ(info->driver, c.driver) << c.output;
  }
}

// One line per GPU: the first describes the machine's GPU, the count is
// every line that describes one.
TEST(NvidiaSmi, CountsTheGpusListed) {
  struct Case {
    const char* output;
    uint64_t count;
  };
  // The last row has five lines, but only A and C count: the message has no commas, B has no
  // numeric memory, and one line is empty. That gives 2.
  const Case cases[] = {
      {"A, 1, d", 1},
      {"A, 1, d\n", 1},
      {"A, 1, d\r\nB, 2, e\r\n", 2},
      {"A, 1, d\nB, 2, e\nC, 3, f\nD, 4, g\n", 4},
      {"A, 1, d\nNo devices were found\nB, N/A, e\n\nC, 3, f", 2},
  };
  for (const Case& c : cases) {
    std::optional<NvidiaInfo> info = parse_nvidia_smi(c.output);
    ASSERT_TRUE(info) << c.output;
    EXPECT_EQ(info->name, "A");
    EXPECT_EQ(info->count, c.count) << c.output;
    EXPECT_EQ(make_hardware(8, 1, info).gpu_count, c.count) << c.output;
  }
  // The first line decides whether there is a GPU at all.
  EXPECT_FALSE(parse_nvidia_smi("junk\nA, 1, d\n"));
  // Without info the count is 0, not the count of a default NvidiaInfo.
  EXPECT_EQ(make_hardware(8, 1, std::nullopt).gpu_count, 0u);
}

TEST(NvidiaSmi, VramSaturates) {
  NvidiaInfo info;
  info.name = "GPU";
  info.memory_mib = 17592186044415u;
  // 17592186044415 is 2^44 - 1, so the product is 2^64 - 2^20 and still fits. One MiB more would
  // be exactly 2^64, which wraps to 0 in plain 64-bit arithmetic; the result has to stay at the
  // maximum instead.
  EXPECT_EQ(make_hardware(1, 0, info).gpu_vram_bytes, 17592186044415u * 1048576u);
  info.memory_mib = 17592186044416u;
  EXPECT_EQ(make_hardware(1, 0, info).gpu_vram_bytes, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(make_hardware(1, 0, std::nullopt).gpu_vram_bytes, 0u);
  EXPECT_EQ(make_hardware(1, 0, std::nullopt).gpu_vendor, "");
}

TEST(Nvcc, LastLineWhole) {
  EXPECT_EQ(parse_nvcc_version("nvcc: NVIDIA (R) Cuda compiler driver\n"
                               "Cuda compilation tools, release 12.4, V12.4.131\n"
                               "Build cuda_12.4.r12.4/compiler.34097967_0\n"),
            "Build cuda_12.4.r12.4/compiler.34097967_0");
  EXPECT_EQ(parse_nvcc_version("one line"), "one line");
  // A carriage return before the newline belongs to the line end, not to the version.
  EXPECT_EQ(parse_nvcc_version("a\r\nb\r\n"), "b");
  // Only one final line end is dropped, so the last line here is the empty one, not "a".
  EXPECT_EQ(parse_nvcc_version("a\n\n"), "");
  EXPECT_EQ(parse_nvcc_version(""), "");
  // Invalid UTF-8 in the last line gives an empty version; there is no falling back to "a".
  EXPECT_EQ(parse_nvcc_version("a\nb\xff\n"), "");
}

TEST(Summary, CpuOnlyAndGpuForms) {
  Hardware hw;
  hw.cpu_cores = 12;
  hw.memory_bytes = 64ull << 30;
  hw.gpu_model = "NVIDIA GeForce RTX 4090";
  // One byte short of another MiB: the summary rounds down, so it still says 24564 MB.
  hw.gpu_vram_bytes = 25757220864u + 1048575u;
  // The flag decides the form, not the model: hw names a GPU, yet the lines say CPU-only and leave
  // out the VRAM.
  std::vector<std::string> cpu_only = summary_lines(hw, false, capability_list(false));
  EXPECT_EQ(cpu_only, (std::vector<std::string>{
                          "================================",
                          " VORN Worker Agent v0.3",
                          "================================",
                          "CPU cores: 12",
                          "Memory: 65536 MB",
                          "GPU: CPU-only mode",
                          R"(Capabilities: ["cpu", "sha256_batch", "vector_add_f32"])",
                      }));
  std::vector<std::string> gpu = summary_lines(hw, true, capability_list(true));
  // The GPU form has one line more than the seven above, for the VRAM. The assertion also guards
  // the indexing that follows.
  ASSERT_EQ(gpu.size(), 8u);
  EXPECT_EQ(gpu[5], "GPU: NVIDIA GeForce RTX 4090");
  EXPECT_EQ(gpu[6], "GPU VRAM: 24564 MB");
  EXPECT_EQ(gpu[7], R"(Capabilities: ["cpu", "sha256_batch", "vector_add_f32", "gpu"])");
}

// The detection itself, with the fake tools first on PATH.
class Detection : public ::testing::Test {
 protected:
  // Each test sets the fake's knobs it needs; none leaks into the next.
  void SetUp() override {
    ::unsetenv("FAKE_SMI_OUTPUT");
    ::unsetenv("FAKE_SMI_EXIT");
  }
  // Changes PATH for the whole process, and SetUp does not put it back, so a test that runs the
  // detection sets its own PATH first.
  void use_path(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }
};

TEST_F(Detection, WithoutNvidiaSmiThereIsNoGpu) {
  use_path(VORN_TEST_EMPTY_DIR ":/usr/bin:/bin");
  Hardware hw = detect_hardware();
  EXPECT_GE(hw.cpu_cores, 1u);
  EXPECT_GT(hw.memory_bytes, 0u);
  EXPECT_EQ(hw.gpu_model, "");
  EXPECT_EQ(hw.gpu_vram_bytes, 0u);
  // A working runner is not enough: without a detected GPU the probe is false.
  EXPECT_FALSE(gpu_probe(hw, VORN_FAKE_RUNNER));
}

TEST_F(Detection, FakeToolsGiveAGpuAndCompilerVersion) {
  use_path(VORN_FAKES_DIR ":/usr/bin:/bin");
  ::unsetenv("FAKE_SMI_OUTPUT");
  ::unsetenv("FAKE_SMI_EXIT");
  Hardware hw = detect_hardware();
  EXPECT_EQ(hw.gpu_vendor, "NVIDIA");
  EXPECT_EQ(hw.gpu_model, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(hw.gpu_driver, "550.54.14");
  EXPECT_EQ(hw.gpu_vram_bytes, 25757220864u);
  EXPECT_EQ(hw.cuda_version, "Build cuda_12.4.r12.4/compiler.34097967_0");
}

TEST_F(Detection, FailingOrOddNvidiaSmiMeansNoGpu) {
  use_path(VORN_FAKES_DIR ":/usr/bin:/bin");
  ::setenv("FAKE_SMI_EXIT", "6", 1);
  // Exit status 6 alone rules the GPU out.
  EXPECT_EQ(detect_hardware().gpu_model, "");
  ::unsetenv("FAKE_SMI_EXIT");
  ::setenv("FAKE_SMI_OUTPUT", "NVIDIA T4, N/A, 535.1", 1);
  // Here the tool succeeds, but its memory piece is not a number, so the line is rejected as in
  // Variants.
  EXPECT_EQ(detect_hardware().gpu_model, "");
}

TEST_F(Detection, MissingNvccLeavesTheVersionEmpty) {
  // Only nvidia-smi in a folder of its own.
  use_path(VORN_FAKES_SMI_ONLY_DIR ":/usr/bin:/bin");
  Hardware hw = detect_hardware();
  EXPECT_EQ(hw.gpu_model, "NVIDIA GeForce RTX 4090");
  // The compiler version is optional: its absence does not undo the GPU found above.
  EXPECT_EQ(hw.cuda_version, "");
}

TEST_F(Detection, ProbeNeedsGpuRunnerAndExactSums) {
  // FAKE_RUNNER_PROBE_OK must not be set here, or the fake would answer the probe correctly in the
  // near and fail modes too.
  Hardware hw;
  hw.gpu_model = "GPU";
  ::setenv("FAKE_RUNNER_MODE", "correct", 1);
  EXPECT_TRUE(gpu_probe(hw, VORN_FAKE_RUNNER));
  EXPECT_FALSE(gpu_probe(Hardware{}, VORN_FAKE_RUNNER));  // no GPU found
  EXPECT_FALSE(gpu_probe(hw, VORN_TEST_EMPTY_DIR "/no-such-runner"));
  EXPECT_FALSE(gpu_probe(hw, VORN_TEST_EMPTY_DIR));  // a directory
  ::setenv("FAKE_RUNNER_MODE", "near", 1);           // [3.5, 2.0000002]
  // The near runner exits with 0 and finite sums, so only an exact comparison with 2.0 can turn it
  // down.
  EXPECT_FALSE(gpu_probe(hw, VORN_FAKE_RUNNER));
  ::setenv("FAKE_RUNNER_MODE", "fail", 1);
  EXPECT_FALSE(gpu_probe(hw, VORN_FAKE_RUNNER));
}

}  // namespace
}  // namespace vorn::worker
