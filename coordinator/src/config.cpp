/*
 * Turns configuration text into values: environment variables, a lease length in seconds and
 * host:port addresses, with bad text reported through the return value.
 */
#include "config.h"

#include <cstdlib>

namespace vorn::coordinator {

std::string getenvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Empty text means the default, while a lone sign, a non-digit or a number out of range gives
// nullopt.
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

// Splits at the last colon: "[::1]:80" gives host "::1" and port "80", but "::1:80" is refused. An
// empty return means success, and only then are the outputs written; the port is unchecked and may
// be empty.
std::string splitHostPort(std::string_view addr, std::string* host, std::string* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "missing port in address";
  std::string_view h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return "missing ']' in address";
    h = h.substr(1, h.size() - 2);
  } else if (h.find_first_of("[]") != std::string_view::npos) {
    return "unexpected '[' or ']' in address";
  } else if (h.find(':') != std::string_view::npos) {
    return "too many colons in address";
  }
  *host = std::string(h);
  *port = std::string(addr.substr(colon + 1));
  return {};
}

}  // namespace vorn::coordinator
