/*
 * Reads a bounded whole number from a query string, keeping an absent parameter (fallback, not
 * checked against the range) apart from a bad one (nullopt).
 */
#include "api/query_values.h"

#include <charconv>

#include "http/message.h"

namespace vorn::coordinator {

std::optional<int64_t> wholeNumberParam(std::string_view query, std::string_view name, int64_t low,
                                        int64_t high, int64_t fallback) {
  http::QueryParam v = http::queryParam(query, name);
  if (!v.present) return fallback;
  // Digits only: from_chars alone would take a leading '-'.
  if (!v.valid || v.value.empty() || v.value.size() > 9 ||
      v.value.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int64_t n = 0;
  // Cannot fail: the checks above leave one to nine digits, at most 999999999.
  std::from_chars(v.value.data(), v.value.data() + v.value.size(), n);
  if (n < low || n > high) return std::nullopt;
  return n;
}

}  // namespace vorn::coordinator
