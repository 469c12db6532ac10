// The parts of `vorn` with rules of their own, without a coordinator: which
// tasks the online workers can run, and the progress texts.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "capacity.h"
#include "progress.h"

namespace vorn::cli {
namespace {

TEST(Capacity, RunnableByKindAndDevice) {
  // There is one inner set per online worker, and it mixes device names with task kinds. A task is
  // runnable only if a single worker has both its kind and a fitting device.
  const Capacity cpu_only({{"cpu", "sha256_batch", "vector_add_f32"}});
  const Capacity gpu({{"cpu", "sha256_batch"}, {"gpu", "vector_add_f32"}});
  const Capacity none({});
  struct Case {
    const Capacity* capacity;
    const char* kind;
    const char* device;
    bool runnable;
  };
  // An empty device means the kind's default, and "either" is met by a cpu or a gpu worker. An
  // unknown kind counts as runnable even with no workers, so no capacity warning is added to the
  // refusal.
  const Case cases[] = {
      {&cpu_only, "sha256_batch", "", true},
      {&cpu_only, "vector_add_f32", "", false},  // defaults to the GPU
      {&cpu_only, "vector_add_f32", "gpu", false},
      {&cpu_only, "vector_add_f32", "cpu", true},
      {&cpu_only, "vector_add_f32", "either", true},
      {&gpu, "vector_add_f32", "", true},
      {&gpu, "vector_add_f32", "cpu", false},  // the CPU worker lacks the kind
      {&gpu, "sha256_batch", "either", true},
      {&none, "sha256_batch", "", false},
      {&none, "matrix", "", true},  // the coordinator refuses it anyway
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.capacity->runnable(c.kind, c.device), c.runnable)
        << c.kind << " on '" << c.device << "'";
  }
  EXPECT_EQ(Capacity::default_device("vector_add_f32"), "gpu");
}

TEST(Progress, TextsAtTheStartMiddleAndEnd) {
  const Progress known("submit", "lines", 200, true);
  EXPECT_EQ(known.bar_text(0, 0), "[------------------------------] 0/200 lines  -/s");
  // A quarter of 30 cells is 7.5, drawn as 7. The rate is 50 / 2 = 25, and the 150 lines left at
  // that rate take 6 seconds.
  EXPECT_EQ(known.bar_text(50, 2), "[#######-----------------------] 50/200 lines  25/s  6s left");
  EXPECT_EQ(known.bar_text(200, 4), "[##############################] 200/200 lines  50/s");
  EXPECT_EQ(known.line_text(50, 2), "submit: 50/200 lines, 25/s, 6s left");
  // Without a total there is neither a bar nor a time left, only the count and the rate.
  const Progress unknown("export", "tasks", std::nullopt, false);
  EXPECT_EQ(unknown.bar_text(12000, 3), "12000 tasks  4000/s");
  EXPECT_EQ(unknown.line_text(12000, 3), "export: 12000 tasks, 4000/s");
  // A total of zero must not be divided by: the bar stays empty.
  const Progress empty("submit", "lines", 0, true);
  EXPECT_EQ(empty.bar_text(0, 1), "[------------------------------] 0/0 lines  0/s");
  // Seconds are padded to two digits after minutes, so 185 is 3m05s, and dropped after hours: 7440
  // is 2 hours and 4 minutes.
  EXPECT_EQ(duration_text(59.4), "59s");
  EXPECT_EQ(duration_text(185), "3m05s");
  EXPECT_EQ(duration_text(7440), "2h04m");
}

}  // namespace
}  // namespace vorn::cli
