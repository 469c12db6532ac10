// Strict JSON reader shared by the coordinator and the worker.
//
// A Document holds one parsed JSON value as a flat array of nodes over its own
// copy of the source text. Numbers keep their literal text, every value keeps
// its raw source span, and strings are decoded (escapes resolved, each invalid
// UTF-8 byte and each unpaired surrogate escape replaced by U+FFFD).
//
// Thread-safety: a Document is not modified after Parse returns; any number of
// threads may read it (and Values taken from it) concurrently. Parse itself must
// not run concurrently with readers of the same Document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::json {

// Nesting limit of the coordinator's reader: at most this many arrays/objects
// open at once. The reader keeps its own stack on the heap, so deep input
// cannot overflow the machine stack whatever the limit.
inline constexpr uint32_t kDefaultMaxDepth = 10000;

// Nesting limit of the worker's reader: 127 levels pass, the 128th fails
// (a recursion limit of 128 in which the outermost value counts as level 1).
inline constexpr uint32_t kWorkerMaxDepth = 127;

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

enum class ErrorCode : uint8_t {
  kNone = 0,
  kEmpty,             // only white space (or nothing) where a value was expected
  kSyntax,            // malformed JSON
  kTooDeep,           // more than max_depth nested arrays/objects
  kTrailingData,      // a second value or other non-white-space after the value
  kNumberOutOfRange,  // a number beyond the double range (only with reject_double_overflow)
  kTooLarge,          // input of 4 GiB or more
};

// Short English description of a code, e.g. "trailing data after JSON value".
std::string_view error_text(ErrorCode code);

// Outcome of a parse: ok() or a code with the byte offset where it was found.
struct Error {
  ErrorCode code = ErrorCode::kNone;
  size_t offset = 0;

  bool ok() const { return code == ErrorCode::kNone; }
};

struct ParseOptions {
  uint32_t max_depth = kDefaultMaxDepth;
  // Refuse numbers whose magnitude is beyond the double range (such as 1e400),
  // as the worker's reader does. Underflow (1e-400) is never refused.
  bool reject_double_overflow = false;
};

namespace detail {
struct Store;
struct ValueAccess;
}  // namespace detail

class Value;

// One member of an object: the decoded key and its value.
struct Member;

// Forward range over the elements of an array (or members of an object).
class ElementIterator;
class MemberIterator;

class Value {
 public:
  // A Value is a cheap handle (two words); it stays valid as long as the
  // Document it came from is alive and not re-parsed (moving the Document is fine).
  Value() = default;

  Type type() const;
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // The boolean; false for any non-boolean.
  bool as_bool() const;

  // A number's literal text exactly as written ("1.50", "-0", "1e3");
  // empty for non-numbers.
  std::string_view number_text() const;

  // A string's decoded UTF-8 text (may contain NUL bytes); empty for non-strings.
  std::string_view string_value() const;

  // The value's exact source text, from its first to its last byte, without
  // surrounding white space (for strings the quotes are included).
  std::string_view raw() const;

  // Number of elements (array) or members (object, duplicates counted); 0 otherwise.
  size_t size() const;

  // Elements of an array in order; empty range for non-arrays.
  class Elements;
  Elements elements() const;

  // Members of an object in source order, duplicates kept; empty for non-objects.
  class Members;
  Members members() const;

  // The last member whose decoded key equals `key` byte for byte; nullopt if
  // there is none or this is not an object. Linear in the number of members.
  std::optional<Value> find(std::string_view key) const;

 private:
  friend class Document;
  friend class ElementIterator;
  friend class MemberIterator;
  friend struct detail::ValueAccess;
  Value(const detail::Store* store, uint32_t index) : store_(store), index_(index) {}

  const detail::Store* store_ = nullptr;
  uint32_t index_ = 0;
};

struct Member {
  std::string_view key;  // decoded
  Value value;
};

class ElementIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = const Value*;
  using reference = Value;

  ElementIterator() = default;
  Value operator*() const { return Value(store_, index_); }
  ElementIterator& operator++();
  ElementIterator operator++(int) {
    ElementIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const ElementIterator& o) const { return index_ == o.index_; }

 private:
  friend class Value;
  ElementIterator(const detail::Store* store, uint32_t index) : store_(store), index_(index) {}
  const detail::Store* store_ = nullptr;
  uint32_t index_ = 0;
};

class MemberIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = const Member*;
  using reference = Member;

  MemberIterator() = default;
  Member operator*() const;
  MemberIterator& operator++();
  MemberIterator operator++(int) {
    MemberIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const MemberIterator& o) const { return index_ == o.index_; }

 private:
  friend class Value;
  // index_ is the node of the member's key; its value follows it.
  MemberIterator(const detail::Store* store, uint32_t index) : store_(store), index_(index) {}
  const detail::Store* store_ = nullptr;
  uint32_t index_ = 0;
};

class Value::Elements {
 public:
  ElementIterator begin() const { return begin_; }
  ElementIterator end() const { return end_; }

 private:
  friend class Value;
  Elements(ElementIterator b, ElementIterator e) : begin_(b), end_(e) {}
  ElementIterator begin_, end_;
};

class Value::Members {
 public:
  MemberIterator begin() const { return begin_; }
  MemberIterator end() const { return end_; }

 private:
  friend class Value;
  Members(MemberIterator b, MemberIterator e) : begin_(b), end_(e) {}
  MemberIterator begin_, end_;
};

// Holds one parsed JSON value. Movable, not copyable.
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Parses exactly one JSON value from `text` (RFC 8259 grammar; white space is
  // space, tab, line feed, carriage return) and keeps a copy of the text.
  // Only white space may follow the value. Single pass; allocation grows with
  // the number of values, never per character.
  // On success returns an ok Error and root() is the value. On failure returns
  // the first error found; the Document is then empty (root() is null) and
  // Values taken from it earlier are invalid.
  Error Parse(std::string_view text, const ParseOptions& options = {});

  // The parsed value; a null Value for an empty Document.
  Value root() const;

  // The source text that was parsed.
  std::string_view text() const;

 private:
  std::unique_ptr<detail::Store> store_;
};

// True when `text` is exactly one JSON value with optional surrounding white
// space (the same grammar and depth rule as Document::Parse).
bool is_valid(std::string_view text, uint32_t max_depth = kDefaultMaxDepth);

}  // namespace vorn::json
