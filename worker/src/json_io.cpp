/*
 * Turns JSON text into typed records and words what goes wrong on the way. parse_worker_json fills
 * a Document, then decode_worker_record walks the root object once and writes the wanted members
 * through the `target` pointers of the field table. Errors about one member go through at_member,
 * which finds the position from where the value's bytes lie in the document's text. Nothing is
 * kept between calls. Targets filled before an error keep their new values, so the record is
 * complete only on success.
 */
#include "json_io.h"

#include <vector>

#include "vorn/numbers.h"
#include "vorn/text.h"

namespace vorn::worker {

json::ParseOptions worker_parse_options() {
  json::ParseOptions options;
  options.max_depth = json::kWorkerMaxDepth;
  options.reject_double_overflow = true;
  return options;
}

std::string at_position(std::string_view what, std::string_view text, size_t offset) {
  size_t line = 1, column = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return std::string(what) + " at line " + std::to_string(line) + " column " +
         std::to_string(column);
}

Status parse_worker_json(std::string_view text, json::Document* doc) {
  // Checked over the whole text first, so a bad byte wins over an earlier syntax error and is
  // reported without a position.
  if (!is_valid_utf8(text)) return Error("invalid UTF-8 in JSON text");
  json::Error err = doc->Parse(text, worker_parse_options());
  if (!err.ok()) return Error(at_position(json::error_text(err.code), text, err.offset));
  return Status();
}

std::string_view type_name(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return "a boolean";
    case json::Type::kNumber:
      return "a number";
    case json::Type::kString:
      return "a string";
    case json::Type::kArray:
      return "an array";
    case json::Type::kObject:
      return "an object";
  }
  return "a value";
}

Error at_member(const json::Document& doc, const json::Member& member, std::string_view what) {
  // Subtracting the pointers is valid only while the member's raw text is a view into this same
  // document's text.
  const size_t offset = static_cast<size_t>(member.value.raw().data() - doc.text().data());
  return Error(at_position(what, doc.text(), offset));
}

Error not_a_struct(const json::Value& root, std::string_view struct_name) {
  return Error("invalid type: " + std::string(type_name(root)) + ", expected struct " +
               std::string(struct_name));
}

Error duplicate_field(const json::Document& doc, const json::Member& member) {
  return at_member(doc, member, "duplicate field `" + std::string(member.key) + "`");
}

Error wrong_field_type(const json::Document& doc, const json::Member& member,
                       std::string_view expected) {
  return at_member(doc, member,
                   "invalid type: " + std::string(type_name(member.value)) + ", expected " +
                       std::string(expected) + " for field `" + std::string(member.key) + "`");
}

Status decode_worker_record(const json::Document& doc, std::span<const json::Field> fields,
                            std::span<const std::string_view> reads, std::string_view struct_name,
                            const StringCheck& check) {
  json::Value root = doc.root();
  if (!root.is_object()) return not_a_struct(root, struct_name);
  // One flag per entry of `fields`, under the same index: it catches duplicates in the loop and
  // missing members after it.
  std::vector<bool> seen(fields.size());
  const auto read_field = [&](std::string_view key) -> const json::Field* {
    for (std::string_view name : reads) {
      if (name != key) continue;
      for (const json::Field& f : fields) {
        if (f.name == name) return &f;
      }
    }
    return nullptr;
  };
  for (json::Member m : root.members()) {
    const json::Field* f = read_field(m.key);
    if (f == nullptr) continue;
    const size_t index = static_cast<size_t>(f - fields.data());
    // Tested before the type, so a repeated member is a duplicate even if its second value has the
    // wrong type.
    if (seen[index]) return duplicate_field(doc, m);
    seen[index] = true;
    const json::Value& v = m.value;
    switch (f->type) {
      case json::FieldType::kRaw:
        static_cast<std::string*>(f->target)->assign(v.raw());
        break;
      case json::FieldType::kUint32:
      case json::FieldType::kUint64: {
        const bool u32 = f->type == json::FieldType::kUint32;
        const std::string_view expected = u32 ? "u32" : "u64";
        if (!v.is_number()) return wrong_field_type(doc, m, expected);
        bool ok = false;
        if (u32) {
          // Works on the number's digits, not on a double, which could not hold each u64 above
          // 2^53 exactly. 4294967296 is one too large for u32 and ends in the "invalid value"
          // error, but fits u64.
          std::optional<uint32_t> n = parse_uint32(v.number_text());
          if ((ok = n.has_value())) *static_cast<uint32_t*>(f->target) = *n;
        } else {
          std::optional<uint64_t> n = parse_uint64(v.number_text());
          if ((ok = n.has_value())) *static_cast<uint64_t*>(f->target) = *n;
        }
        if (!ok) {
          return at_member(doc, m,
                           "invalid value: " + std::string(v.number_text()) + ", expected " +
                               std::string(expected) + " for field `" + std::string(f->name) + "`");
        }
        break;
      }
      // Every other field type lands here and is written as a std::string, so a new type needs its
      // own case.
      default: {
        if (!v.is_string()) return wrong_field_type(doc, m, "a string");
        std::string text(v.string_value());
        if (check) {
          // Runs before the assignment, so a refused string leaves the target as it was.
          if (std::optional<std::string> bad = check(f->name, text)) return at_member(doc, m, *bad);
        }
        *static_cast<std::string*>(f->target) = std::move(text);
      }
    }
  }
  // `reads` drives the outer loop, so its order, not that of `fields`, decides which missing
  // member is named.
  for (std::string_view name : reads) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name == name && !seen[i]) {
        return Error("missing field `" + std::string(name) + "`");
      }
    }
  }
  return Status();
}

}  // namespace vorn::worker
