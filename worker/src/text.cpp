/*
 * UTF-8 checking, repair, trimming and escaping, all built on one strict decoder that gives the
 * length of the sequence at the front of a view, or 0 if there is none. The public functions loop
 * over it and cut off what they have handled, so each pass must remove at least one byte for the
 * loop to end. The UUID check stands apart and compares plain bytes.
 */
#include "text.h"

#include <cstdint>

namespace vorn::worker {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// bytes there are not one. `cp` receives the code point.
size_t utf8_sequence(std::string_view s, uint32_t* cp) {
  // Needs a non-empty view, since the first byte is read unchecked; `cp` has a meaning only when
  // the result is not 0.
  const auto b = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, min = 0x80, *cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, min = 0x800, *cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, min = 0x10000, *cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b(i) & 0x3F);
  }
  // The lead byte alone does not rule out longer overlong forms: E0 80 80 decodes to 0, below the
  // minimum of 0x800.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// Length of the longest prefix of `s` that could start a valid sequence
// (at least 1), so that a broken sequence becomes one replacement character.
size_t invalid_run(std::string_view s) {
  const auto b = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // Four leads narrow the range of the second byte, to shut out overlong forms, surrogates and
    // values above U+10FFFF. So ED A0 80 gives three runs of 1, while E2 82 before an "A" gives
    // one run of 2.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t i = 1;
  if (i < s.size() && i < need && b(i) >= lo && b(i) <= hi) {
    ++i;
    while (i < s.size() && i < need && (b(i) & 0xC0) == 0x80) ++i;
  }
  return i;
}

bool is_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

void append_escape(std::string& out, const char* prefix, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    uint32_t cp;
    size_t n = utf8_sequence(s, &cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    uint32_t cp;
    size_t n = utf8_sequence(s, &cp);
    if (n > 0) {
      out.append(s.substr(0, n));
    } else {
      n = invalid_run(s);
      out += "\xEF\xBF\xBD";
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  // Leading white space.
  while (!s.empty()) {
    uint32_t cp;
    size_t n = utf8_sequence(s, &cp);
    if (n == 0 || !is_space(cp)) break;
    s.remove_prefix(n);
  }
  // Trailing white space: step back over one code point at a time.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Steps back over continuation bytes to a possible lead, looking at no more than the last four
    // bytes, the longest a sequence can be.
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) {
      --start;
    }
    uint32_t cp;
    std::string_view tail = s.substr(start);
    // The sequence must fill the whole tail: for "a" and a stray 0x80 it covers 1 of 2 bytes, so
    // trimming stops there.
    if (utf8_sequence(tail, &cp) != tail.size() || !is_space(cp)) break;
    s.remove_suffix(tail.size());
  }
  return s;
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    uint32_t cp;
    size_t n = utf8_sequence(s, &cp);
    if (n == 0) {
      append_escape(out, "\\x", static_cast<uint8_t>(s[0]), 2);
      // Skips one byte only, so that valid text right after it is still decoded.
      n = 1;
    } else if ((cp < 0x20 && cp != '\t' && cp != '\n') || cp == 0x7F) {
      append_escape(out, "\\x", cp, 2);
    } else if (cp >= 0x80 && cp <= 0x9F) {
      append_escape(out, "\\u", cp, 4);
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace vorn::worker
