// UTF-8 text: decoding, validity, Unicode white space and the UUID text form,
// for the coordinator and the worker alike.
//
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// Length of the valid UTF-8 sequence starting at p (at most `avail` bytes
// available, at least one), or 0 when the bytes there are not one: no
// overlong forms, surrogates or code points above U+10FFFF. Inline because
// the JSON reader calls it for every non-ASCII character.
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

// The valid UTF-8 sequence at the start of non-empty `s`: its length, or 0
// when there is none; `cp` receives its code point.
size_t utf8_decode(std::string_view s, char32_t* cp);

// True when `s` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view s);

// `s` with every maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Unicode White_Space, the set that clients written in other languages split
// header fields on and trim names by: \t \n \v \f \r and space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t cp);

// Length in bytes of the white-space character at the start of `s`; 0 when
// `s` is empty or starts with anything else (invalid bytes are never white
// space).
size_t space_length(std::string_view s);

// True when `s` is empty or white space throughout.
bool is_blank(std::string_view s);

// `s` without leading and trailing white space.
std::string_view trim_space(std::string_view s);

// True when `s` is a UUID in text form: 8-4-4-4-12 hexadecimal digits of
// either case.
bool is_uuid(std::string_view s);

}  // namespace vorn
