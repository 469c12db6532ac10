#include "gpu_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"
#include "worker_process.h"

namespace vorn::worker {
namespace {

const std::vector<float> kA = {1.5f, -2.0f};
const std::vector<float> kB = {2.0f, 4.0f};

class GpuRunner : public ::testing::Test {
 protected:
  // As in the worker: a runner that is gone must show as a write error.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  void mode(const char* m) { ::setenv("FAKE_RUNNER_MODE", m, 1); }
  Result<std::vector<float>> run(const std::vector<float>& a = kA, const std::vector<float>& b = kB,
                                 const std::string& path = VORN_FAKE_RUNNER) {
    return run_gpu_vector_add(path, a, b);
  }
  std::string message(const Result<std::vector<float>>& r) {
    return r.ok() ? std::string("<ok>") : r.error().message;
  }
};

TEST(GpuRequest, ProbeVectorsEncodeAsDocumented) {
  const std::string req = encode_gpu_request(kA, kB);
  const unsigned char expected[] = {0x02, 0, 0, 0,    0, 0, 0, 0,    0, 0, 0xc0, 0x3f,
                                    0,    0, 0, 0xc0, 0, 0, 0, 0x40, 0, 0, 0x80, 0x40};
  ASSERT_EQ(req.size(), sizeof expected);
  EXPECT_EQ(0, std::memcmp(req.data(), expected, sizeof expected));
}

TEST_F(GpuRunner, CorrectRunnerGivesSums) {
  mode("correct");
  auto sums = run();
  ASSERT_TRUE(sums.ok()) << message(sums);
  EXPECT_EQ(*sums, (std::vector<float>{3.5f, 2.0f}));

  // A full-size request does not deadlock on the pipes.
  std::vector<float> a(100000), b(100000);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i), b[i] = 0.5f;
  auto big = run(a, b);
  ASSERT_TRUE(big.ok()) << message(big);
  ASSERT_EQ(big->size(), a.size());
  EXPECT_EQ((*big)[99999], 99999.5f);
}

TEST_F(GpuRunner, WrongButFiniteSumsAreReturnedUnaltered) {
  mode("wrong");
  auto sums = run();
  ASSERT_TRUE(sums.ok()) << message(sums);
  EXPECT_EQ(*sums, (std::vector<float>{4.5f, 3.0f}));
}

TEST_F(GpuRunner, StderrIsIgnoredOnSuccess) {
  mode("noisy");
  auto sums = run();
  ASSERT_TRUE(sums.ok()) << message(sums);
}

TEST_F(GpuRunner, MalfunctionsMapToTheirTexts) {
  struct Case {
    const char* mode;
    std::string text;
  };
  const Case cases[] = {
      {"nan", "Invalid GPU result"},
      {"inf", "Invalid GPU result"},
      {"short", "Invalid CUDA output size"},
      {"long", "Invalid CUDA output size"},
      {"empty", "Invalid CUDA output size"},
      {"fail", "CUDA runtime failed: runner broke: no CUDA device\n"},
      {"kill", "CUDA runtime failed: "},
      {"badutf8", "CUDA runtime failed: bad \xef\xbf\xbd byte\n"},
  };
  for (const Case& c : cases) {
    mode(c.mode);
    auto r = run();
    EXPECT_EQ(message(r), c.text) << c.mode;
  }
}

TEST_F(GpuRunner, MissingRunnerAndBadInput) {
  mode("correct");
  EXPECT_EQ(message(run(kA, kB, "/nonexistent/vorn-gpu-worker")), "VORN CUDA runtime unavailable");
  // The file test comes before the input test.
  EXPECT_EQ(message(run({}, {}, "/nonexistent/vorn-gpu-worker")), "VORN CUDA runtime unavailable");
  EXPECT_EQ(message(run(kA, kB, "/tmp")), "VORN CUDA runtime unavailable");
  EXPECT_EQ(message(run({}, {})), "Invalid GPU input");
  EXPECT_EQ(message(run({1.0f}, {1.0f, 2.0f})), "Invalid GPU input");
}

TEST_F(GpuRunner, NotExecutableFailsToLaunchWithCause) {
  test::TempDir dir;
  const std::string path = dir / "vorn-gpu-worker";
  std::filesystem::copy_file(VORN_FAKE_RUNNER, path);
  ::chmod(path.c_str(), 0644);
  auto r = run(kA, kB, path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Failed to launch VORN CUDA runtime");
  ASSERT_EQ(r.error().causes.size(), 1u);
  // As root, execute permission is still needed on some bit; either way it fails.
  EXPECT_FALSE(r.error().causes[0].empty());
}

TEST_F(GpuRunner, ChildrenStartWithTheDefaultBrokenPipeAction) {
  // The worker ignores SIGPIPE (the fixture does likewise); its children must
  // not inherit that, or a runner script's pipeline reports broken pipes
  // where it would simply stop.
  ProcessRequest script;
  script.program = "/bin/sh";
  script.args = {"-c", "yes | head -c 1 >/dev/null; grep SigIgn /proc/self/status"};
  script.input = std::string_view("");
  ProcessResult ran = run_process(script);
  ASSERT_TRUE(ran.exited_ok()) << ran.err_text;
  EXPECT_EQ(ran.err_text, "");
  // SigIgn is a hex mask; SIGPIPE (13) is bit 12.
  const unsigned long long ignored =
      std::stoull(ran.out.substr(ran.out.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << ran.out;
}

TEST_F(GpuRunner, RunnerThatNeverReadsItsInput) {
  mode("ignore-input");
  // Small request: it fits into the pipe, so unless the runner is gone before
  // the write, the failure is the missing output.
  auto small = run();
  const std::string text = message(small);
  EXPECT_TRUE(text == "Invalid CUDA output size" || text.find("Broken pipe") != std::string::npos)
      << text;
  // Large request: the write meets a closed pipe.
  std::vector<float> a(100000, 1.0f), b(100000, 1.0f);
  auto large = run(a, b);
  ASSERT_FALSE(large.ok());
  EXPECT_NE(large.error().message.find("Broken pipe"), std::string::npos) << large.error().message;
}

}  // namespace
}  // namespace vorn::worker
