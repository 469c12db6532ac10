// Decoding a JSON object into a record described by a field table, with the
// coordinator's body rules:
//  - exactly one JSON value; only white space may follow it;
//  - a top-level null succeeds and leaves every target untouched; any other
//    non-object top level fails;
//  - a member whose name matches no field fails, unless allow_unknown is set;
//  - member names match a field's name exactly, else without regard to case
//    as Go's encoding/json folds them (upper case of the lower case): ASCII
//    letters, and the four non-ASCII letters that fold onto ASCII ones,
//    U+017F (long s) to S, U+212A (Kelvin sign) to K, U+0130 and U+0131
//    (dotted capital and dotless small i) to I;
//  - members are applied in order, so of two members that match one field the
//    last wins; with refuse_folded_collisions, two members of different names
//    that match one field fail instead (a name repeated byte for byte does
//    not);
//  - JSON null leaves the target as it was (for a raw field: the text "null");
//  - a value of the wrong JSON type fails; an integer field fails on a number
//    with a fraction or exponent, or one outside the int64 range; a float32
//    field fails on a number beyond the single-precision range.
// Targets should be at their zero values before decoding; absent members leave
// them untouched. On failure some targets may already have been written.
//
// write_record writes a record from the same field table (see there).
//
// Thread-safety: stateless; field tables point at caller-owned targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/json.h"
#include "vorn/json_writer.h"

namespace vorn::json {

// Largest request body the coordinator reads: exactly this many bytes pass,
// one more fails.
inline constexpr size_t kMaxBodyBytes = 1048576;

// True when a body of `size` bytes is within kMaxBodyBytes.
constexpr bool body_size_ok(size_t size) {
  return size <= kMaxBodyBytes;
}

enum class FieldType : uint8_t {
  kString,               // std::string
  kOptionalString,       // std::optional<std::string>; null -> nullopt
  kInt64,                // int64_t
  kBool,                 // bool
  kStringList,           // std::vector<std::string>; null -> empty, null element -> ""
  kRaw,                  // std::string holding the member's raw JSON text
  kFloat32List,          // std::vector<float>; null -> empty, null element -> 0
  kOptionalFloat32List,  // std::vector<std::optional<float>>; null element -> nullopt
  kUint32,               // uint32_t; a negative number is out of range
  kUint64,               // uint64_t; a negative number is out of range
};

// One entry of a field table: the JSON name (ASCII) and a typed target.
struct Field {
  std::string_view name;
  FieldType type;
  void* target;
};

inline Field field(std::string_view name, std::string* t) {
  return {name, FieldType::kString, t};
}
inline Field field(std::string_view name, std::optional<std::string>* t) {
  return {name, FieldType::kOptionalString, t};
}
inline Field field(std::string_view name, int64_t* t) {
  return {name, FieldType::kInt64, t};
}
inline Field field(std::string_view name, uint32_t* t) {
  return {name, FieldType::kUint32, t};
}
inline Field field(std::string_view name, uint64_t* t) {
  return {name, FieldType::kUint64, t};
}
inline Field field(std::string_view name, bool* t) {
  return {name, FieldType::kBool, t};
}
inline Field field(std::string_view name, std::vector<std::string>* t) {
  return {name, FieldType::kStringList, t};
}
inline Field field(std::string_view name, std::vector<float>* t) {
  return {name, FieldType::kFloat32List, t};
}
inline Field field(std::string_view name, std::vector<std::optional<float>>* t) {
  return {name, FieldType::kOptionalFloat32List, t};
}
// A member kept as its raw JSON text: absent leaves `t` empty, null gives "null".
inline Field raw_field(std::string_view name, std::string* t) {
  return {name, FieldType::kRaw, t};
}

enum class DecodeError : uint8_t {
  kNone = 0,
  kSyntax,           // not exactly one JSON value (see json::Error for details)
  kNotObject,        // top level is neither an object nor null
  kUnknownMember,    // a member matching no field (without allow_unknown)
  kWrongType,        // a value of the wrong JSON type
  kNotInteger,       // a fraction or exponent for an integer field
  kOutOfRange,       // an integer beyond int64, or a float beyond single precision
  kAmbiguousMember,  // two differently written names for one field (refuse_folded_collisions)
};

struct DecodeResult {
  DecodeError error = DecodeError::kNone;
  Error syntax;             // set when error == kSyntax
  std::string_view member;  // the offending member's field or key name, when known

  bool ok() const { return error == DecodeError::kNone; }
};

struct DecodeOptions {
  bool allow_unknown = false;
  // For payloads that others read by exact name: "iterations" beside
  // "ITERATIONS" would let this decoder and such a reader see different values.
  bool refuse_folded_collisions = false;
  uint32_t max_depth = kDefaultMaxDepth;
};

// Parses `text` and decodes it into the fields. See the rules above.
// `member` of the result points into `fields` or is empty.
DecodeResult decode_record(std::string_view text, std::span<const Field> fields,
                           const DecodeOptions& options = {});

// Decodes an already parsed value (same rules, minus the syntax ones). For raw
// fields the text is the member's raw source span.
DecodeResult decode_record(const Value& value, std::span<const Field> fields,
                           const DecodeOptions& options = {});

// Writes the record as one object, its members in the table's order: strings
// through the writer's escaping, integers in decimal, an absent optional as
// null, a raw field's text unchanged (the caller vouches for it), floats in the
// worker's result number form. Does not change the targets.
void write_record(Writer& w, std::span<const Field> fields);

// True when the key `key` (UTF-8) equals the ASCII field name `name` ignoring
// letter case as the decoder does.
bool key_matches_fold(std::string_view key, std::string_view name);

}  // namespace vorn::json
