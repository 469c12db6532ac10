#include "vorn/canonical_json.h"
namespace vorn {
json::Error canonicalJSON(std::string_view, std::string*, uint32_t) { return {json::ErrorCode::kSyntax, 0}; }
void append_canonical(std::string&, const json::Value&) {}
}  // namespace vorn
