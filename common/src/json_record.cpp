#include "vorn/json_record.h"
namespace vorn::json {
DecodeResult decode_record(std::string_view, std::span<const Field>, const DecodeOptions&) { return {DecodeError::kSyntax, {}, {}}; }
DecodeResult decode_record(const Value&, std::span<const Field>, const DecodeOptions&) { return {DecodeError::kSyntax, {}, {}}; }
bool key_matches_fold(std::string_view, std::string_view) { return false; }
}  // namespace vorn::json
