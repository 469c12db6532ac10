/*
 * UTF-8 checking, decoding and repair, white-space trimming and a UUID format test, working on the
 * raw bytes of a string_view. utf8_sequence_length judges each sequence and yields 0 for an
 * invalid one; validation and decoding go by that length, while utf8_lossy turns to invalid_run
 * when it is 0. space_length joins the decoder with the white-space table, and is_blank and
 * trim_space advance by its result.
 */
#include "vorn/text.h"

#include <cstdint>

namespace vorn {
namespace {

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Length of the longest prefix of `s` that could start a valid sequence
// (at least 1), so that a broken sequence becomes one replacement character.
size_t invalid_run(std::string_view s) {
  const unsigned char* p = bytes(s);
  const unsigned char c = p[0];
  size_t need;
  // The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise admit
  // overlong forms, ED surrogates, and F4 values above 10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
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
  // In E2 82 41 the byte 82 fits but 41 does not, so the run is 2 and the letter A survives.
  if (i < s.size() && i < need && p[i] >= lo && p[i] <= hi) {
    ++i;
    while (i < s.size() && i < need && (p[i] & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

// The string must not be empty, as p[0] is read whatever the length. An invalid sequence has
// length 0, whose mask clears the lead byte, so *cp becomes 0 and 0 is returned. For E2 82 AC the
// value goes 2, 82, 20AC (hex).
size_t utf8_decode(std::string_view s, char32_t* cp) {
  const unsigned char* p = bytes(s);
  const size_t len = utf8_sequence_length(p, s.size());
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = p[0] & kLeadMask[len];
  for (size_t i = 1; i < len; ++i) value = (value << 6) | (p[i] & 0x3F);
  *cp = value;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  const unsigned char* p = bytes(s);
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence_length(p + i, s.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = utf8_sequence_length(bytes(s), s.size());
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

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

size_t space_length(std::string_view s) {
  if (s.empty()) return 0;
  char32_t cp;
  const size_t n = utf8_decode(s, &cp);
  return n > 0 && is_unicode_space(cp) ? n : 0;
}

bool is_blank(std::string_view s) {
  while (!s.empty()) {
    const size_t n = space_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string_view trim_space(std::string_view s) {
  while (size_t n = space_length(s)) s.remove_prefix(n);
  // Trailing white space: step back over one code point at a time.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    const std::string_view tail = s.substr(start);
    // The tail must be exactly one white-space character: a space followed by a stray 80 byte
    // gives 1 against 2, and both stay.
    if (space_length(tail) != tail.size()) break;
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

}  // namespace vorn
