/*
 * Turns a running count and elapsed time into progress text and decides when to print it. update()
 * holds back calls to show(), which picks the bar or the plain line, flushes it and stamps shown_.
 * clear() drops that stamp, while finish() ignores the waiting periods. Elapsed time runs from
 * construction, so rates and time left are averages over the whole run.
 */
#include "progress.h"

#include <cmath>
#include <utility>

namespace vorn::cli {
namespace {

constexpr auto kTerminalPeriod = std::chrono::milliseconds(100);
constexpr auto kLinePeriod = std::chrono::seconds(2);
constexpr int kBarWidth = 30;

std::string rate_text(uint64_t done, double seconds) {
  if (seconds <= 0) return "-/s";
  return std::to_string(static_cast<uint64_t>(std::llround(static_cast<double>(done) / seconds))) +
         "/s";
}

}  // namespace

std::string duration_text(double seconds) {
  // Rounding comes before the unit is chosen, so 59.6 seconds gives "1m00s" and not "60s"; a
  // negative time counts as 0.
  const auto s = static_cast<uint64_t>(std::llround(std::max(0.0, seconds)));
  char buf[32];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(s));
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%llum%02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lluh%02llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60));
  }
  return buf;
}

Progress::Progress(std::string label, std::string noun, std::optional<uint64_t> total,
                   bool terminal, std::FILE* out)
    : label_(std::move(label)),
      noun_(std::move(noun)),
      total_(total),
      terminal_(terminal),
      out_(out),
      start_(Clock::now()) {}

std::string Progress::bar_text(uint64_t done, double seconds) const {
  std::string text;
  if (total_) {
    // A total of 0 is raised to 1 only for the division below; the text still prints the real
    // total.
    const uint64_t total = std::max<uint64_t>(*total_, 1);
    // Capping done at the total keeps filled within 30, since a negative dash count would become a
    // huge length. For 50 of 200, 50 * 30 / 200 gives 7 marks and 23 dashes.
    const int filled = static_cast<int>(std::min<uint64_t>(done, total) * kBarWidth / total);
    // Appended piece by piece: GCC 12 at -O3 warns falsely on assigning or
    // concatenating a quoted string here.
    text.push_back('[');
    text.append(filled, '#');
    text.append(kBarWidth - filled, '-');
    text += "] ";
    text += std::to_string(done) + "/" + std::to_string(*total_) + " " + noun_;
  } else {
    text = std::to_string(done) + " " + noun_;
  }
  text += "  " + rate_text(done, seconds);
  // done > 0 avoids dividing by zero, and done < total keeps the unsigned subtraction from
  // wrapping. After 10 seconds, 50 of 200 gives 10 * 150 / 50, or 30 seconds left.
  if (total_ && done > 0 && done < *total_ && seconds > 0) {
    const double left = seconds * static_cast<double>(*total_ - done) / static_cast<double>(done);
    text += "  " + duration_text(left) + " left";
  }
  return text;
}

std::string Progress::line_text(uint64_t done, double seconds) const {
  std::string text = label_ + ": " + std::to_string(done);
  if (total_) {
    text += '/';
    text += std::to_string(*total_);
  }
  text += " " + noun_ + ", " + rate_text(done, seconds);
  if (total_ && done > 0 && done < *total_ && seconds > 0) {
    const double left = seconds * static_cast<double>(*total_ - done) / static_cast<double>(done);
    text += ", " + duration_text(left) + " left";
  }
  return text;
}

void Progress::show(uint64_t done, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  if (terminal_) {
    // Clears what a longer earlier text left on the line.
    std::fprintf(out_, "\r%s\x1b[K", bar_text(done, seconds).c_str());
  } else {
    std::fprintf(out_, "%s\n", line_text(done, seconds).c_str());
  }
  std::fflush(out_);
  shown_ = now;
}

void Progress::update(uint64_t done) {
  const Clock::time_point now = Clock::now();
  // A terminal gets its first bar at once. Plain output measures its first wait from start_, so
  // updates within the first two seconds print nothing.
  if (terminal_) {
    if (!shown_ || now - *shown_ >= kTerminalPeriod) show(done, now);
  } else if (now - shown_.value_or(start_) >= kLinePeriod) {
    show(done, now);
  }
}

void Progress::clear() {
  if (terminal_ && shown_) {
    std::fputs("\r\x1b[K", out_);
    // Without a stamp the next update redraws immediately, and a second clear writes nothing.
    shown_.reset();
  }
}

void Progress::finish(uint64_t done) {
  if (terminal_) {
    show(done, Clock::now());
    std::fputc('\n', out_);
    std::fflush(out_);
  } else if (shown_) {
    show(done, Clock::now());  // a log that showed progress shows its end
  }
}

}  // namespace vorn::cli
