// JSON output with the escaping that every reply and every canonical text uses.
//
// Strings: \" and \\; \b \f \n \r \t; other characters below U+0020 as \u00xx
// (lower-case hex); <, > and & as \u003c, \u003e, \u0026; U+2028 and U+2029 as
// \u2028 and \u2029; each byte that is not part of valid UTF-8 as the escape
// \ufffd (U+FFFD, as Go's encoding/json writes it); everything else (U+007F and all other
// non-ASCII characters included) as raw UTF-8. The solidus is not escaped.
// Escaping::kStandard leaves out the <, >, &, U+2028 and U+2029 escapes (the
// worker's request bodies and identity file).
//
// All functions append to a caller-owned std::string and are thread-compatible
// (no shared state).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::json {

enum class Escaping {
  kHtmlSafe,  // everything above
  kStandard,  // only the quote, the backslash, control characters and invalid bytes
};

// Appends `text` (UTF-8, possibly invalid) as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view text,
                   Escaping escaping = Escaping::kHtmlSafe);

// Appends a decimal integer.
void append_int(std::string& out, int64_t v);
void append_uint(std::string& out, uint64_t v);

inline void append_bool(std::string& out, bool v) {
  out += v ? "true" : "false";
}
inline void append_null(std::string& out) {
  out += "null";
}

// Appends the JSON document `json` with all white space between tokens removed;
// inside strings <, >, &, U+2028 and U+2029 are escaped as above and every other
// byte and escape is copied as it is. Used to pass through JSON that something
// else built (for example the database).
// Returns false, leaving `out` unchanged, when `json` is not exactly one valid
// JSON value (surrounding white space allowed).
bool append_compacted(std::string& out, std::string_view json);

// Incremental writer for objects and arrays; inserts commas and colons.
// The caller is responsible for a well-formed sequence of calls (a key before
// each member value, matching begin/end). Not thread-safe; one per output.
//
//   std::string s;
//   Writer w(&s);
//   w.begin_object(); w.key("status"); w.string("ok"); w.end_object();
class Writer {
 public:
  explicit Writer(std::string* out, Escaping escaping = Escaping::kHtmlSafe)
      : out_(out), escaping_(escaping) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();

  // Writes an object key (escaped like any string) followed by ':'.
  void key(std::string_view k);

  void string(std::string_view s);
  void int64(int64_t v);
  void uint64(uint64_t v);
  void number_text(std::string_view literal);
  void boolean(bool v);
  void null();

  // Writes a pre-encoded JSON value through append_compacted. Returns false
  // (writing nothing) when `json` is not one valid JSON value.
  bool compacted(std::string_view json);

  // Writes pre-encoded JSON text unchanged (the caller vouches for it).
  void raw(std::string_view json);

 private:
  void before_value();

  std::string* out_;
  Escaping escaping_;       // of strings and keys
  bool first_ = true;       // nothing written yet at the current level
  bool after_key_ = false;  // a key was just written; its value comes next
};

}  // namespace vorn::json
