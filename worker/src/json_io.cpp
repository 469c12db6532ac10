#include "json_io.h"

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

}  // namespace vorn::worker
