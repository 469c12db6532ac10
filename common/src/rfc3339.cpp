#include "vorn/rfc3339.h"
namespace vorn {
void append_rfc3339_micros(std::string&, int64_t) {}
void append_rfc3339_nanos(std::string&, int64_t) {}
std::string rfc3339_micros(int64_t) { return {}; }
std::string rfc3339_nanos(int64_t) { return {}; }
std::string rfc3339(std::chrono::system_clock::time_point) { return {}; }
}  // namespace vorn
