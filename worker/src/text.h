// Small text helpers shared by the worker's parsers.
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vorn::worker {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every maximal invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view trim(std::string_view s);

// True when `s` is a UUID in text form: 8-4-4-4-12 hexadecimal digits of
// either case.
bool is_uuid(std::string_view s);

// `s` made safe for a terminal: C0 controls other than tab and line feed and
// DEL become "\x1b" and the like, C1 controls "\u009b" and the like, and bytes
// that are not UTF-8 "\xff" and the like; everything else is unchanged.
std::string printable(std::string_view s);

}  // namespace vorn::worker
