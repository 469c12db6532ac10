/*
 * Appends JSON text to a caller's string, either through the free functions or through Writer.
 * Writer has no stack of open containers: two flags, first_ and after_key_, decide where commas
 * go, so the caller must balance begin and end calls and put a key before each object value. Value
 * methods call before_value() first and then append.
 */
#include "vorn/json_writer.h"

#include <array>
#include <charconv>

#include "json_internal.h"
#include "vorn/json.h"

namespace vorn::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// 0: copy as is; 1: ASCII that needs an escape; 2: start of a non-ASCII sequence.
constexpr std::array<unsigned char, 256> escape_classes(bool html_safe) {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = 1;
  if (html_safe) t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}

void append_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(esc, 6);
      return;
    }
  }
}

// start marks the first byte not yet written. Plain bytes and valid sequences just extend that
// run, which is flushed before an escape and once more at the end.
template <bool kHtmlSafe>
void append_escaped(std::string& out, std::string_view text) {
  static constexpr auto kEscapeClass = escape_classes(kHtmlSafe);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    unsigned char cls = kEscapeClass[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      out.append(text.data() + start, i - start);
      append_ascii_escape(out, p[i]);
      start = ++i;
      continue;
    }
    size_t len = utf8_sequence_length(p + i, n - i);
    if (len == 0) {
      // Written as an escape, as Go's encoding/json does; either way it is U+FFFD.
      out.append(text.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, legal in JSON strings but line terminators in
    // older JavaScript.
    if (kHtmlSafe && len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 &&
        (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(text.data() + start, i - start);
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(text.data() + start, n - start);
  out += '"';
}

}  // namespace

void append_string(std::string& out, std::string_view text, Escaping escaping) {
  if (escaping == Escaping::kHtmlSafe) {
    append_escaped<true>(out, text);
  } else {
    append_escaped<false>(out, text);
  }
}

void append_int(std::string& out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, as does the largest uint64_t
  // below, so to_chars can't run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

namespace {

// append_compacted for text already known to be valid JSON.
void compact_valid(std::string& out, std::string_view json) {
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  size_t n = json.size();
  out.reserve(out.size() + n);
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c != '"') {
      if (!detail::is_json_space(static_cast<char>(c))) out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A string: copy it, escapes untouched, with the HTML-safe replacements.
    out += '"';
    ++i;
    size_t start = i;
    for (;;) {
      // No bounds check is needed, since validated text is sure to have a closing quote. On
      // anything else this loop could run past the end.
      c = p[i];
      if (c == '"') break;
      if (c == '\\') {
        // Skips the escaped character too, so that an escaped quote doesn't end the string.
        i += 2;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        out.append(json.data() + start, i - start);
        char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out.append(esc, 6);
        start = ++i;
        continue;
      }
      if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        out.append(json.data() + start, i - start);
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        start = i;
        continue;
      }
      ++i;
    }
    out.append(json.data() + start, i - start);
    out += '"';
    ++i;
  }
}

}  // namespace

bool append_compacted(std::string& out, std::string_view json) {
  if (!is_valid(json)) return false;
  compact_valid(out, json);
  return true;
}

// ---- Writer ----

void Writer::before_value() {
  // A value after a key takes no comma, nor does the first one in a container. Key a, 1, key b, 2
  // in an object gives {"a":1,"b":2}, the comma coming from key().
  if (after_key_) {
    after_key_ = false;
  } else if (!first_) {
    *out_ += ',';
  }
  first_ = false;
}

void Writer::begin_object() {
  before_value();
  *out_ += '{';
  first_ = true;
}

void Writer::end_object() {
  *out_ += '}';
  // The closed container is now a finished value of its parent, so the next sibling needs a comma.
  first_ = false;
}

void Writer::begin_array() {
  before_value();
  *out_ += '[';
  first_ = true;
}

void Writer::end_array() {
  *out_ += ']';
  first_ = false;
}

void Writer::key(std::string_view k) {
  if (!first_) *out_ += ',';
  append_string(*out_, k, escaping_);
  *out_ += ':';
  // Tells before_value() that the coming value belongs to this key and takes no comma.
  after_key_ = true;
  first_ = false;
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(*out_, s, escaping_);
}

void Writer::int64(int64_t v) {
  before_value();
  append_int(*out_, v);
}

void Writer::uint64(uint64_t v) {
  before_value();
  append_uint(*out_, v);
}

void Writer::number_text(std::string_view literal) {
  before_value();
  *out_ += literal;
}

void Writer::boolean(bool v) {
  before_value();
  append_bool(*out_, v);
}

void Writer::null() {
  before_value();
  append_null(*out_);
}

bool Writer::compacted(std::string_view json) {
  // Tested before before_value(), so a refused text leaves both the output and the comma flags
  // unchanged.
  if (!is_valid(json)) return false;
  before_value();
  compact_valid(*out_, json);
  return true;
}

void Writer::raw(std::string_view json) {
  // The text goes in unchecked and with its white space, unlike compacted().
  before_value();
  *out_ += json;
}

}  // namespace vorn::json
