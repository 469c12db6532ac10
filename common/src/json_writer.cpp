#include "vorn/json_writer.h"
namespace vorn::json {
void append_string(std::string&, std::string_view) {}
void append_int(std::string&, int64_t) {}
void append_uint(std::string&, uint64_t) {}
bool append_compacted(std::string&, std::string_view) { return false; }
}  // namespace vorn::json
namespace vorn::json {
void Writer::before_value() {}
void Writer::begin_object() {}
void Writer::end_object() {}
void Writer::begin_array() {}
void Writer::end_array() {}
void Writer::key(std::string_view) {}
void Writer::string(std::string_view) {}
void Writer::int64(int64_t) {}
void Writer::uint64(uint64_t) {}
void Writer::number_text(std::string_view) {}
void Writer::boolean(bool) {}
void Writer::null() {}
bool Writer::compacted(std::string_view) { return false; }
void Writer::raw(std::string_view) {}
}  // namespace vorn::json
