#include "vorn/json.h"
namespace vorn::json {
namespace detail { struct Store {}; }
std::string_view error_text(ErrorCode) { return "json error"; }
Type Value::type() const { return Type::kNull; }
bool Value::as_bool() const { return false; }
std::string_view Value::number_text() const { return {}; }
std::string_view Value::string_value() const { return {}; }
std::string_view Value::raw() const { return {}; }
size_t Value::size() const { return 0; }
Value::Elements Value::elements() const { return Elements({}, {}); }
Value::Members Value::members() const { return Members({}, {}); }
std::optional<Value> Value::find(std::string_view) const { return std::nullopt; }
ElementIterator& ElementIterator::operator++() { return *this; }
Member MemberIterator::operator*() const { return {}; }
MemberIterator& MemberIterator::operator++() { return *this; }
Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Error Document::Parse(std::string_view, const ParseOptions&) { return {ErrorCode::kSyntax, 0}; }
Value Document::root() const { return {}; }
std::string_view Document::text() const { return {}; }
bool is_valid(std::string_view, uint32_t) { return false; }
}  // namespace vorn::json
