// Reading the parameters of a request's query string, for the operator's
// list and report routes.
#ifndef VORN_COORDINATOR_API_QUERY_VALUES_H_
#define VORN_COORDINATOR_API_QUERY_VALUES_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::coordinator {

// The query parameter `name` (http::queryParam) as a whole number from `low`
// to `high` in decimal digits (no sign, no space); `fallback` when it is
// absent; nullopt when it is present and anything else.
std::optional<int64_t> wholeNumberParam(std::string_view query, std::string_view name, int64_t low,
                                        int64_t high, int64_t fallback);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_QUERY_VALUES_H_
