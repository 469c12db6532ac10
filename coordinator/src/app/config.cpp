/*
 * Turns the text of environment variables into checked settings. getenvOrEmpty folds an unset
 * variable into the empty string, and each parser takes empty text as its default: 60 seconds for
 * the lease, keeping forever for retention, off for the access log. Refused text comes back as
 * nullopt or false and is not clamped into range, so a caller can tell a bad setting from an
 * absent one.
 */
#include "app/config.h"

#include <cstdlib>

namespace vorn::coordinator {

std::string getenvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::optional<int> parseLeaseSeconds(std::string_view text) {
  if (text.empty()) return kDefaultLeaseSeconds;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Saturate instead of overflowing: anything past the upper bound is refused
  // anyway, while leading zeros of any length are fine.
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // With the bound at 3600, "99999" stops growing at 9999, which the range check below refuses.
    if (value <= kMaxLeaseSeconds) value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < kMinLeaseSeconds || value > kMaxLeaseSeconds) return std::nullopt;
  return static_cast<int>(value);
}

bool parseRetention(std::string_view text, std::optional<std::chrono::seconds>* keep) {
  if (text.empty()) {
    *keep = std::nullopt;
    return true;
  }
  long long unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 24 * 3600;
      break;
    default:
      return false;
  }
  text.remove_suffix(1);
  if (text.empty()) return false;
  // Saturates past the bound, so that no number of digits overflows.
  const long long bound = kMaxRetention.count();
  long long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Each digit is scaled by the unit, so the total is in seconds throughout: "90m" gives 9 * 60
    // = 540, then 5400.
    if (seconds <= bound) seconds = seconds * 10 + (c - '0') * unit;
  }
  if (seconds < 1 || seconds > bound) return false;
  *keep = std::chrono::seconds(seconds);
  return true;
}

std::optional<bool> parseAccessLog(std::string_view text) {
  if (text.empty() || text == "0") return false;
  if (text == "1") return true;
  return std::nullopt;
}

}  // namespace vorn::coordinator
