// The worker's JSON conventions on top of the shared reader: its reader
// options (nesting limit, numbers beyond the double range refused) and its
// error texts. What the worker writes uses the shared writer with
// json::Escaping::kStandard.
//
// Stateless and thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "vorn/json.h"
#include "vorn/json_record.h"

namespace vorn::worker {

// Reader options for everything the worker decodes.
json::ParseOptions worker_parse_options();

// Parses `text` as one JSON value under the worker's rules into `doc`.
// The text must be UTF-8 throughout. Errors read like
// "trailing data after JSON value at line 1 column 5".
Status parse_worker_json(std::string_view text, json::Document* doc);

// "<what> at line L column C" for the byte `offset` of `text`.
std::string at_position(std::string_view what, std::string_view text, size_t offset);

// A short name of a JSON value's type for error texts ("a string", "null"...).
std::string_view type_name(const json::Value& v);

// Errors of decoding a record from `doc`, worded as the worker's reader words
// them; the member errors carry the position of the member's value:
// "invalid type: null, expected struct Task",
// "duplicate field `kind` at line 1 column 30",
// "invalid type: a number, expected a string for field `kind` at line 1 column 30".
Error not_a_struct(const json::Value& root, std::string_view struct_name);
Error duplicate_field(const json::Document& doc, const json::Member& member);
Error wrong_field_type(const json::Document& doc, const json::Member& member,
                       std::string_view expected);

// "<what>" at the position of `member`'s value in `doc`.
Error at_member(const json::Document& doc, const json::Member& member, std::string_view what);

// A further test of a string member once it is read: nullopt, or the error's
// text (given the position of the member's value).
using StringCheck =
    std::function<std::optional<std::string>(std::string_view name, const std::string& value)>;

// Decodes the root of `doc` into the members named in `reads` of the record
// that `fields` describe, as the worker's reader does: the root must be an
// object (else not_a_struct with `struct_name`); members are matched by their
// exact name; each read member must appear once, with the right type
// (a string, a non-negative integer within u32 or u64, any value for a raw
// field); members not in `reads` are skipped whatever their value. A missing
// member is named in the order of `reads`. Only string, raw, u32 and u64
// fields can be read.
Status decode_worker_record(const json::Document& doc, std::span<const json::Field> fields,
                            std::span<const std::string_view> reads, std::string_view struct_name,
                            const StringCheck& check = {});

}  // namespace vorn::worker
