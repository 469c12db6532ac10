// Progress on standard error: a bar redrawn in place on a terminal (done and
// total, rate, time left; without a known total, the count and rate), plain
// lines every few seconds otherwise, so that logs stay readable.
//
// Not thread-safe: one command updates it from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace vorn::cli {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // `noun` counts the units ("lines", "tasks"); `label` starts the plain
  // lines ("submit"). `terminal` picks the bar.
  Progress(std::string label, std::string noun, std::optional<uint64_t> total, bool terminal,
           std::FILE* out = stderr);

  // Shows `done` when enough time has passed since the last showing.
  void update(uint64_t done);
  // Takes a bar off its line before other text is written to the stream;
  // the next update draws it again.
  void clear();
  // Shows `done` once more; a bar then ends its line.
  void finish(uint64_t done);

  // The texts, for a given elapsed time (exposed for their own sake: the
  // bar's arithmetic is easy to get wrong at 0 and at the end).
  std::string bar_text(uint64_t done, double seconds) const;
  std::string line_text(uint64_t done, double seconds) const;

 private:
  void show(uint64_t done, Clock::time_point now);

  std::string label_;
  std::string noun_;
  std::optional<uint64_t> total_;
  bool terminal_;
  std::FILE* out_;
  Clock::time_point start_;
  std::optional<Clock::time_point> shown_;
};

// "12s", "3m05s", "2h04m".
std::string duration_text(double seconds);

}  // namespace vorn::cli
