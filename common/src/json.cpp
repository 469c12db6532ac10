/*
 * Reads JSON text into a flat pre-order array of nodes and serves typed views over it.
 * Document::Parse copies the text into its Store and runs Parser over that copy; nodes hold
 * offsets into the copy, and strings whose value differs from their source bytes are decoded into
 * the arena. Value and the iterators pair a store pointer with a node index, so they depend on the
 * Store and its current contents. The same Parser with kBuild false backs is_valid and checks the
 * grammar without a Store. After a failed parse the nodes are gone, so root() reads as null.
 */
#include "vorn/json.h"

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "json_internal.h"
#include "vorn/numbers.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::json {

using detail::Node;
using detail::Store;

std::string_view error_text(ErrorCode code) {
  switch (code) {
    case ErrorCode::kNone:
      return "ok";
    case ErrorCode::kEmpty:
      return "unexpected end of JSON input";
    case ErrorCode::kSyntax:
      return "invalid JSON syntax";
    case ErrorCode::kTooDeep:
      return "JSON nested too deeply";
    case ErrorCode::kTrailingData:
      return "trailing data after JSON value";
    case ErrorCode::kNumberOutOfRange:
      return "number out of range";
    case ErrorCode::kTooLarge:
      return "JSON text too large";
  }
  return "unknown JSON error";
}

namespace {

constexpr unsigned char kPlain = 0, kQuote = 1, kBackslash = 2, kControl = 3, kHigh = 4;

// Built at compile time and indexed by byte, so String() picks its case with one lookup. 0x7F
// stays kPlain, as JSON bars only the controls below 0x20.
constexpr auto kStringClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Expects four bytes that String() has already found to be hex digits: a -1 from hex_value would
// set the high bits of the result.
inline uint32_t read_hex4(const unsigned char* p) {
  return static_cast<uint32_t>(hex_value(p[0]) << 12 | hex_value(p[1]) << 8 | hex_value(p[2]) << 4 |
                               hex_value(p[3]));
}

// The range of cp decides the sequence length: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3
// A9. Surrogates aren't filtered here; decode_string_body replaces them before it calls.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes the contents of a string whose syntax was already checked.
void decode_string_body(const unsigned char* p, size_t n, std::string& out) {
  // p covers the bytes between the quotes. Reads after a backslash go unchecked because String()
  // has confirmed that the escape is complete. Output is appended, since out is the arena shared
  // by the document's decoded strings.
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c == '\\') {
      unsigned char e = p[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = read_hex4(p + i);
          i += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate counts only when a low one follows at once;
            // otherwise it alone becomes U+FFFD and the next escape stands.
            if (i + 6 <= n && p[i] == '\\' && p[i + 1] == 'u') {
              uint32_t lo = read_hex4(p + i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The break below then
                // leaves the switch before the replacement is added.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
                append_utf8(out, cp);
                break;
              }
            }
            out += kReplacement;
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            out += kReplacement;
          } else {
            append_utf8(out, cp);
          }
          break;
        }
        default:  // '"', '\\', '/'
          out += static_cast<char>(e);
          break;
      }
    } else if (c < 0x80) {
      size_t j = i + 1;
      while (j < n && p[j] < 0x80 && p[j] != '\\') ++j;
      out.append(reinterpret_cast<const char*>(p + i), j - i);
      i = j;
    } else {
      // A length of 0 marks bytes that don't form a valid sequence. Stepping a single byte gives
      // that byte its own U+FFFD and retries at the next one, the same step String() takes.
      size_t len = utf8_sequence_length(p + i, n - i);
      if (len == 0) {
        out += kReplacement;
        i += 1;
      } else {
        out.append(reinterpret_cast<const char*>(p + i), len);
        i += len;
      }
    }
  }
}

// Single-pass reader. With kBuild false it only checks the grammar.
template <bool kBuild>
class Parser {
 public:
  // Keeps a reference to options and a pointer into text, so both must outlive the parser. store
  // is dereferenced only when kBuild is true.
  Parser(std::string_view text, const ParseOptions& options, Store* store)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(text.size()),
        options_(options),
        store_(store) {}

  // Works without recursion: stack_ holds the open containers, so nesting costs heap memory and
  // not call stack. The outer loop reads the start of a value; the inner loop runs once a value is
  // complete and closes containers until a comma calls for another.
  Error Run() {
    // Nodes store positions as uint32_t, so a text whose offsets might not fit is refused before
    // reading.
    if (n_ >= std::numeric_limits<uint32_t>::max()) return Error{ErrorCode::kTooLarge, 0};
    // Every value takes at least two bytes but the last, so this is never
    // exceeded by number-dense bodies; pages that stay untouched cost nothing.
    if constexpr (kBuild) store_->nodes.reserve(n_ / 3 + 4);
    SkipSpace();
    if (pos_ == n_) return Error{ErrorCode::kEmpty, pos_};
    for (;;) {
      // Parse one value at pos_ (white space already skipped).
      if (pos_ >= n_) return Fail(ErrorCode::kEmpty);
      unsigned char c = p_[pos_];
      if (c == '{' || c == '[') {
        // Checked before the push: with max_depth 1, [1] passes, but the second bracket of [[1]]
        // finds one open container and fails.
        if (stack_.size() >= options_.max_depth) return Fail(ErrorCode::kTooDeep);
        Type t = c == '{' ? Type::kObject : Type::kArray;
        stack_.push_back(Open(t));
        ++pos_;
        SkipSpace();
        // Empty containers are closed here because the value loop rejects a closing bracket; that
        // is why [] passes and [1,] fails.
        if (pos_ < n_ && p_[pos_] == (c == '{' ? '}' : ']')) {
          Close();
        } else if (t == Type::kObject) {
          if (!MemberKey()) return error_;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (!String()) return error_;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!Number()) return error_;
      } else if (c == 't') {
        if (!Literal("true", Type::kBool, 1)) return error_;
      } else if (c == 'f') {
        if (!Literal("false", Type::kBool, 0)) return error_;
      } else if (c == 'n') {
        if (!Literal("null", Type::kNull, 0)) return error_;
      } else {
        return Fail(ErrorCode::kSyntax);
      }
      // After a value: continue the innermost container or finish.
      for (;;) {
        if (stack_.empty()) {
          SkipSpace();
          if (pos_ != n_) return Fail(ErrorCode::kTrailingData);
          return Error{};
        }
        SkipSpace();
        if (pos_ >= n_) return Fail(ErrorCode::kEmpty);
        Frame& top = stack_.back();
        // Counts the value just completed. In [[1]] the inner array gets its count from 1, then
        // closes and comes round again as one element of the outer array.
        ++top.count;
        unsigned char d = p_[pos_];
        if (d == ',') {
          ++pos_;
          SkipSpace();
          if (top.type == Type::kObject && !MemberKey()) return error_;
          break;
        }
        if (d != (top.type == Type::kObject ? '}' : ']')) return Fail(ErrorCode::kSyntax);
        Close();
      }
    }
  }

 private:
  struct Frame {
    uint32_t node;
    uint32_t count;
    Type type;
  };

  Error Fail(ErrorCode code) {
    error_ = Error{code, pos_};
    return error_;
  }
  bool FailBool(ErrorCode code) {
    Fail(code);
    return false;
  }

  void SkipSpace() {
    // Most bodies are compact: one comparison decides the common case.
    while (pos_ < n_ && p_[pos_] <= ' ' && detail::is_json_space(static_cast<char>(p_[pos_]))) {
      ++pos_;
    }
  }

  // Adds the container's node before its children to keep pre-order; end, count and subtree index
  // stay 0 until Close(). The frame keeps an index, not a pointer, because nodes may reallocate.
  Frame Open(Type t) {
    uint32_t index = 0;
    if constexpr (kBuild) {
      index = static_cast<uint32_t>(store_->nodes.size());
      store_->nodes.push_back(Node{t, 0, static_cast<uint32_t>(pos_), 0, 0, 0});
    }
    return Frame{index, 0, t};
  }

  // Called with pos_ on the closing bracket.
  void Close() {
    ++pos_;
    if constexpr (kBuild) {
      // The subtree has been appended in full by now, so the array's size is the index just past
      // it. For {"a":[1,2]} the nodes are object 0, key 1, array 2 and numbers 3 and 4: the array
      // gets a = 2, b = 5 and the object a = 1, b = 5.
      Frame& f = stack_.back();
      Node& node = store_->nodes[f.node];
      node.end = static_cast<uint32_t>(pos_);
      node.a = f.count;
      node.b = static_cast<uint32_t>(store_->nodes.size());
    }
    stack_.pop_back();
  }

  // Reads `"key" :` and leaves pos_ on the member's value.
  bool MemberKey() {
    if (pos_ >= n_) return FailBool(ErrorCode::kEmpty);
    if (p_[pos_] != '"') return FailBool(ErrorCode::kSyntax);
    if (!String()) return false;
    SkipSpace();
    if (pos_ >= n_) return FailBool(ErrorCode::kEmpty);
    if (p_[pos_] != ':') return FailBool(ErrorCode::kSyntax);
    ++pos_;
    SkipSpace();
    return true;
  }

  bool Literal(std::string_view word, Type t, uint8_t flags) {
    if (n_ - pos_ < word.size() || std::memcmp(p_ + pos_, word.data(), word.size()) != 0) {
      // Point at the first byte that differs, or at the end.
      while (pos_ < n_ && word.size() && p_[pos_] == static_cast<unsigned char>(word[0])) {
        ++pos_;
        word.remove_prefix(1);
      }
      // For trux the error sits at offset 3 with kSyntax; for tru it sits at the end with kEmpty.
      return FailBool(pos_ >= n_ ? ErrorCode::kEmpty : ErrorCode::kSyntax);
    }
    if constexpr (kBuild) {
      store_->nodes.push_back(Node{t, flags, static_cast<uint32_t>(pos_),
                                   static_cast<uint32_t>(pos_ + word.size()), 0, 0});
    }
    pos_ += word.size();
    return true;
  }

  // Length of the run of ASCII digits at pos_.
  size_t DigitRun() const {
    size_t k = pos_;
#if defined(__SSE2__)
    while (n_ - k >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + k));
      __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('0'));
      // After subtracting '0', bytes below '0' wrap to large unsigned values, so one test of t <=
      // 9 covers both ends of the digit range. The lowest set bit of the inverted mask is then the
      // first non-digit.
      __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t);
      unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(digit)) & 0xFFFFu;
      if (other != 0) return k + static_cast<size_t>(__builtin_ctz(other)) - pos_;
      k += 16;
    }
#endif
    while (k < n_ && p_[k] >= '0' && p_[k] <= '9') ++k;
    return k - pos_;
  }

  bool Number() {
    size_t start = pos_;
    pos_ += p_[pos_] == '-';  // no branch: signs are as likely as not
    if (pos_ >= n_) return FailBool(ErrorCode::kEmpty);
    // A leading zero ends the integer part. In [01] the node covers just the 0, and Run() then
    // rejects the 1 where it expects a comma or bracket.
    if (p_[pos_] == '0') {
      ++pos_;
    } else if (p_[pos_] >= '1' && p_[pos_] <= '9') {
      pos_ += DigitRun();
    } else {
      return FailBool(ErrorCode::kSyntax);
    }
    size_t int_end = pos_;
    bool exponent = false;
    {
      // Fraction without a branch on its presence: mixed integer and
      // fractional elements would otherwise mispredict on every number.
      size_t dot = pos_ < n_ && p_[pos_] == '.';
      pos_ += dot;
      // 0 - dot is all ones when a point was read and zero otherwise, so digits that don't follow
      // a point are discarded. Without the mask, 01 would be taken as one number.
      size_t digits = DigitRun() & (0 - dot);
      if (dot & (digits == 0)) return FailBool(pos_ >= n_ ? ErrorCode::kEmpty : ErrorCode::kSyntax);
      pos_ += digits;
    }
    if (pos_ < n_ && (p_[pos_] | 0x20) == 'e') {
      exponent = true;
      ++pos_;
      if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
      size_t digits = DigitRun();
      if (digits == 0) return FailBool(pos_ >= n_ ? ErrorCode::kEmpty : ErrorCode::kSyntax);
      pos_ += digits;
    }
    // Without an exponent, an integer part of at most 300 characters stays below 1e300, well
    // inside double's range, so the costly parse is skipped. On overflow pos_ goes back to the
    // number's first byte for the error.
    if (options_.reject_double_overflow && (exponent || int_end - start > 300)) {
      std::string_view literal(reinterpret_cast<const char*>(p_ + start), pos_ - start);
      if (!parse_double(literal)) {
        pos_ = start;
        return FailBool(ErrorCode::kNumberOutOfRange);
      }
    }
    if constexpr (kBuild) {
      store_->nodes.push_back(
          Node{Type::kNumber, 0, static_cast<uint32_t>(start), static_cast<uint32_t>(pos_), 0, 0});
    }
    return true;
  }

  // Reads a string at pos_ (on the opening quote); adds its node.
  bool String() {
    size_t start = pos_;
    ++pos_;
    bool simple = true;  // no escapes, valid UTF-8: the source bytes are the value
    for (;;) {
#if defined(__SSE2__)
      while (pos_ + 16 <= n_) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + pos_));
        __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
        __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
        // Bytes below 0x20: after the saturating subtraction of 0x1F only they are zero.
        __m128i ctrl = _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1F)), _mm_setzero_si128());
        // The sign bits of v add the bytes from 0x80 up, so the mask marks whatever isn't kPlain.
        // A tail shorter than 16 bytes is stepped singly by the switch below.
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), ctrl)) |
                   _mm_movemask_epi8(v);
        if (mask == 0) {
          pos_ += 16;
          continue;
        }
        pos_ += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
#endif
      if (pos_ >= n_) return FailBool(ErrorCode::kEmpty);
      unsigned char c = p_[pos_];
      switch (kStringClass[c]) {
        case kPlain:
          ++pos_;
          continue;
        case kQuote:
          ++pos_;
          return FinishString(start, simple);
        case kControl:
          return FailBool(ErrorCode::kSyntax);
        case kBackslash: {
          simple = false;
          if (pos_ + 1 >= n_) return FailBool(ErrorCode::kEmpty);
          unsigned char e = p_[pos_ + 1];
          if (e == 'u') {
            for (size_t k = 2; k < 6; ++k) {
              if (pos_ + k >= n_) {
                pos_ += k;
                return FailBool(ErrorCode::kEmpty);
              }
              if (hex_value(p_[pos_ + k]) < 0) {
                pos_ += k;
                return FailBool(ErrorCode::kSyntax);
              }
            }
            pos_ += 6;
          } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                     e == 'r' || e == 't') {
            pos_ += 2;
          } else {
            ++pos_;
            return FailBool(ErrorCode::kSyntax);
          }
          continue;
        }
        default: {  // kHigh
          size_t len = utf8_sequence_length(p_ + pos_, n_ - pos_);
          if (len == 0) {
            // Invalid UTF-8 doesn't fail the parse. It clears simple, so the value is decoded with
            // U+FFFD in place of the byte.
            simple = false;
            len = 1;
          }
          pos_ += len;
          continue;
        }
      }
    }
  }

  bool FinishString(size_t start, bool simple) {
    if constexpr (kBuild) {
      Node node{Type::kString, 0, static_cast<uint32_t>(start), static_cast<uint32_t>(pos_), 0, 0};
      if (!simple) {
        std::string& arena = store_->arena;
        size_t offset = arena.size();
        decode_string_body(p_ + start + 1, pos_ - start - 2, arena);
        // Decoding can outgrow the source, as one invalid byte becomes three, so the limit on text
        // length doesn't bound the arena. Offset and length must still fit the node's 32-bit
        // fields.
        if (arena.size() >= std::numeric_limits<uint32_t>::max()) {
          return FailBool(ErrorCode::kTooLarge);
        }
        node.flags = detail::kDecodedInArena;
        node.a = static_cast<uint32_t>(offset);
        node.b = static_cast<uint32_t>(arena.size() - offset);
      }
      store_->nodes.push_back(node);
    } else {
      (void)start;
      (void)simple;
    }
    return true;
  }

  const unsigned char* p_;
  size_t n_;
  size_t pos_ = 0;
  const ParseOptions& options_;
  Store* store_;
  std::vector<Frame> stack_;
  Error error_;
};

}  // namespace

// ---- Value ----

Type Value::type() const {
  // A Value without a store reads as null, and the accessors below return empty results for it.
  return store_ ? store_->nodes[index_].type : Type::kNull;
}

bool Value::as_bool() const {
  return store_ && store_->nodes[index_].type == Type::kBool && store_->nodes[index_].flags;
}

std::string_view Value::number_text() const {
  if (!store_ || store_->nodes[index_].type != Type::kNumber) return {};
  return raw();
}

std::string_view Value::string_value() const {
  if (!store_ || store_->nodes[index_].type != Type::kString) return {};
  return store_->string_of(index_);
}

std::string_view Value::raw() const {
  if (!store_) return {};
  const Node& n = store_->nodes[index_];
  return std::string_view(store_->text).substr(n.begin, n.end - n.begin);
}

size_t Value::size() const {
  if (!store_) return 0;
  const Node& n = store_->nodes[index_];
  return (n.type == Type::kArray || n.type == Type::kObject) ? n.a : 0;
}

Value::Elements Value::elements() const {
  if (!store_ || store_->nodes[index_].type != Type::kArray) return Elements({}, {});
  // The first child sits right after the container and b is the index past its subtree, so an
  // empty array gives equal iterators.
  return Elements(ElementIterator(store_, index_ + 1),
                  ElementIterator(store_, store_->nodes[index_].b));
}

Value::Members Value::members() const {
  if (!store_ || store_->nodes[index_].type != Type::kObject) return Members({}, {});
  return Members(MemberIterator(store_, index_ + 1),
                 MemberIterator(store_, store_->nodes[index_].b));
}

// Scans to the end so that the last duplicate wins: {"a":1,"a":2} yields 2. An absent key gives
// nullopt, while a null member gives a Value.
std::optional<Value> Value::find(std::string_view key) const {
  std::optional<Value> found;
  for (const Member& m : members()) {
    if (m.key == key) found = m.value;
  }
  return found;
}

ElementIterator& ElementIterator::operator++() {
  index_ = store_->next_index(index_);
  return *this;
}

Member MemberIterator::operator*() const {
  return Member{store_->string_of(index_), Value(store_, index_ + 1)};
}

MemberIterator& MemberIterator::operator++() {
  // index_ is the key and index_ + 1 its value, whose whole subtree must be skipped. In
  // {"a":[1,2],"b":3} the step from key 1 asks for the node after array 2 and lands on key 5.
  index_ = store_->next_index(index_ + 1);
  return *this;
}

// ---- Document ----

Document::Document() = default;
// Defaulted here, where json_internal.h has supplied the full Store type that destroying the owned
// object requires.
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// The text is copied, so the caller's buffer may go away afterwards. A second Parse reuses the
// same Store, so Values and string views taken from the earlier one must not be used again.
Error Document::Parse(std::string_view text, const ParseOptions& options) {
  if (!store_) store_ = std::make_unique<Store>();
  store_->text.assign(text);
  store_->nodes.clear();
  store_->arena.clear();
  Parser<true> parser(store_->text, options, store_.get());
  Error err = parser.Run();
  // Drops the partial tree, whose open containers lack their end and subtree index. The copied
  // text remains available through text().
  if (!err.ok()) {
    store_->nodes.clear();
    store_->arena.clear();
  }
  return err;
}

Value Document::root() const {
  if (!store_ || store_->nodes.empty()) return Value();
  return Value(store_.get(), 0);
}

std::string_view Document::text() const {
  return store_ ? std::string_view(store_->text) : "";
}

// Nothing is decoded in this mode, so the arena limit in FinishString isn't applied. options lives
// on the stack beyond Run(), as the parser's reference needs.
bool is_valid(std::string_view text, uint32_t max_depth) {
  ParseOptions options;
  options.max_depth = max_depth;
  Parser<false> parser(text, options, nullptr);
  return parser.Run().ok();
}

}  // namespace vorn::json
