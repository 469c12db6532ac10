#include <gtest/gtest.h>

#include <sstream>

#include "agent.h"
#include "error.h"
#include "self_test.h"

namespace vorn::worker {
namespace {

TEST(FatalErrors, CauseChainLayout) {
  EXPECT_EQ(format_fatal(Error("Coordinator requires HTTPS outside loopback")),
            "Error: Coordinator requires HTTPS outside loopback\n");
  EXPECT_EQ(format_fatal(Error("outer", {"inner"})), "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(format_fatal(Error("top").wrapped("outer").wrapped("outermost")),
            "Error: outermost\n\nCaused by:\n    0: outer\n    1: top\n");
}

TEST(SelfTest, PassLinesAndGpuOutcome) {
  std::ostringstream out;
  ASSERT_TRUE(run_self_test(false, out).ok());
  EXPECT_EQ(out.str(), "CPU SHA-256: PASS\nNVIDIA CUDA vector add: UNAVAILABLE\n");
  std::ostringstream gpu;
  ASSERT_TRUE(run_self_test(true, gpu).ok());
  EXPECT_EQ(gpu.str(), "CPU SHA-256: PASS\nNVIDIA CUDA vector add: PASS\n");
}

TEST(SelfTest, WrongChainFailsWithoutPrinting) {
  std::ostringstream out;
  Status s = run_self_test(true, out, [](std::string_view, uint64_t) {
    return std::string("61FBD283C5FC6330AF9B910F4C745756CED766F085E44491632F512D21799C52");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "CPU SHA-256 self-test failed");
  EXPECT_EQ(out.str(), "");
}

TEST(RenewalPeriod, ThirdOfTheLeaseWithinOneToTwenty) {
  const std::pair<uint64_t, int64_t> cases[] = {{0, 1},   {2, 1},     {5, 1},
                                                {6, 2},   {10, 3},    {59, 19},
                                                {60, 20}, {3600, 20}, {18446744073709551615u, 20}};
  for (auto [lease, period] : cases) {
    EXPECT_EQ(renewal_period(lease).count(), period) << lease;
  }
}

}  // namespace
}  // namespace vorn::worker
