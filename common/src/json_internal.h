// Internals shared by the JSON reader, writer and canonical form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/json.h"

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

// Length of the valid UTF-8 sequence starting at p (at most `avail` bytes
// available), or 0 when the byte at p does not start one.
inline size_t utf8_sequence_length(const unsigned char* p, size_t avail) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates in UTF-8
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (p[1] < lo || p[1] > hi || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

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
