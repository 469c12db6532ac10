/*
 * Walks text one code point at a time, turning control characters and undecodable bytes into
 * visible hex escapes, and sends error messages through that filter.
 */
#include "terminal.h"

#include <iostream>

#include "vorn/text.h"

namespace vorn::worker {
namespace {

void append_escape(std::string& out, const char* prefix, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  // Highest digit first: with 2 digits the shifts are 4 and 0, so 0x1b gives "1b".
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    char32_t cp;
    size_t n = utf8_decode(s, &cp);
    if (n == 0) {
      append_escape(out, "\\x", static_cast<uint8_t>(s[0]), 2);
      // Steps over just the bad byte, so valid text right after it is still decoded.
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

void report_error(std::string_view label, const Error& error) {
  // One write per line: several slots report at once.
  std::cerr << (std::string(label) + printable(error.message) + "\n") << std::flush;
}

}  // namespace vorn::worker
