#include "vorn/numbers.h"
namespace vorn {
std::optional<int64_t> parse_int64(std::string_view) { return std::nullopt; }
std::optional<uint64_t> parse_uint64(std::string_view) { return std::nullopt; }
std::optional<uint32_t> parse_uint32(std::string_view) { return std::nullopt; }
std::optional<float> read_float32_nearest(std::string_view) { return std::nullopt; }
std::optional<double> parse_double(std::string_view) { return std::nullopt; }
std::optional<float> read_float32_via_double(std::string_view) { return std::nullopt; }
void append_result_number(std::string&, double) {}
std::string format_result_number(double) { return {}; }
}  // namespace vorn
