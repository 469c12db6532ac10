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
    if (value <= kMaxLeaseSeconds) value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < kMinLeaseSeconds || value > kMaxLeaseSeconds) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<bool> parseAccessLog(std::string_view text) {
  if (text.empty() || text == "0") return false;
  if (text == "1") return true;
  return std::nullopt;
}

}  // namespace vorn::coordinator
