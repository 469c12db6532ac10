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

}  // namespace vorn::worker
