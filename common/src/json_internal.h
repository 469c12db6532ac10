// Internals shared by the JSON reader, writer and canonical form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/json.h"
#include "vorn/text.h"

namespace vorn::json {
namespace detail {

// One value in pre-order. A container's descendants follow it directly and
// `next` is the index just past its subtree; an object's members are stored
// as key node (a string) followed by the value's subtree.
struct Node {
  Type type;
  uint8_t flags;   // kBool: 1 for true. kString: kDecodedInArena.
  uint32_t begin;  // raw span [begin, end) in the source text
  uint32_t end;
  uint32_t a;  // kString in arena: offset. Container: element/member count.
  uint32_t b;  // kString in arena: length.  Container: index past the subtree.
};

inline constexpr uint8_t kDecodedInArena = 1;

struct Store {
  std::string text;
  std::vector<Node> nodes;
  std::string arena;  // decoded strings that differ from their source bytes

  uint32_t next_index(uint32_t i) const {
    const Node& n = nodes[i];
    return (n.type == Type::kArray || n.type == Type::kObject) ? n.b : i + 1;
  }
  std::string_view string_of(uint32_t i) const {
    const Node& n = nodes[i];
    if (n.flags & kDecodedInArena) return std::string_view(arena).substr(n.a, n.b);
    return std::string_view(text).substr(n.begin + 1, n.end - n.begin - 2);
  }
};

// Library-internal access to a Value's node, for code that walks the flat
// node array directly (the canonical writer).
struct ValueAccess {
  static const Store* store(const Value& v) { return v.store_; }
  static uint32_t index(const Value& v) { return v.index_; }
};

inline bool is_json_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace detail
}  // namespace vorn::json
