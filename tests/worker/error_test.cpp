/*
 * Pins what the worker shows at the terminal, from fatal errors and escaped text to self-test
 * lines, and how often a lease is renewed. The functions are called directly, without starting a
 * process.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "agent.h"
#include "error.h"
#include "self_test.h"
#include "terminal.h"

namespace vorn::worker {
namespace {

TEST(FatalErrors, CauseChainLayout) {
  EXPECT_EQ(format_fatal(Error("Coordinator requires HTTPS outside loopback")),
            "Error: Coordinator requires HTTPS outside loopback\n");
  EXPECT_EQ(format_fatal(Error("outer", {"inner"})), "Error: outer\n\nCaused by:\n    inner\n");
  // Each wrap moves the old message to the front of the causes. A single cause has no number; two
  // or more are counted from 0.
  EXPECT_EQ(format_fatal(Error("top").wrapped("outer").wrapped("outermost")),
            "Error: outermost\n\nCaused by:\n    0: outer\n    1: top\n");
}

TEST(TerminalText, ControlCharactersAreEscaped) {
  struct Case {
    std::string raw, shown;
  };
  // The explicit length 7 keeps the text after the NUL. Splitting the CSI literal stops the hex
  // escape from swallowing the 2. U+00A0 lies just past the C1 range and is kept.
  const Case cases[] = {
      {"plain \xce\xb1\t\\ text\n", "plain \xce\xb1\t\\ text\n"},  // tab, line feed, UTF-8 kept
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {std::string("nul\0cr\r", 7), "nul\\x00cr\\x0d"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J nel\xc2\x85",
       "csi\\u009b2J nel\\u0085"},       // C1 as UTF-8
      {"raw\x9b\xff", "raw\\x9b\\xff"},  // not UTF-8 at all
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.raw), c.shown) << c.shown;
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
  // Replaces the hash chain with a constant wrong answer; the failure must come before any PASS
  // line.
  Status s = run_self_test(true, out, [](std::string_view, uint64_t) {
    return std::string("61FBD283C5FC6330AF9B910F4C745756CED766F085E44491632F512D21799C52");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "CPU SHA-256 self-test failed");
  EXPECT_EQ(out.str(), "");
}

TEST(RenewalPeriod, ThirdOfTheLeaseWithinOneToTwenty) {
  // A third, rounded down, then held within 1 to 20: 5 gives 1, 59 gives 19, and 3600 gives 1200,
  // cut to 20.
  const std::pair<uint64_t, int64_t> cases[] = {{0, 1},   {2, 1},     {5, 1},
                                                {6, 2},   {10, 3},    {59, 19},
                                                {60, 20}, {3600, 20}, {18446744073709551615u, 20}};
  for (auto [lease, period] : cases) {
    EXPECT_EQ(renewal_period(lease).count(), period) << lease;
  }
}

}  // namespace
}  // namespace vorn::worker
