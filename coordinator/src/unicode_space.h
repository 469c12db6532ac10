// Unicode White_Space in UTF-8 text, the set that clients written in other
// languages split header fields on and trim names by: ASCII \t \n \v \f \r and
// space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000. Invalid bytes are never white space.
//
// Stateless and thread-safe.
#ifndef VORN_COORDINATOR_UNICODE_SPACE_H_
#define VORN_COORDINATOR_UNICODE_SPACE_H_

#include <cstddef>
#include <string_view>

namespace vorn::coordinator {

// Length in bytes of the white-space character at the start of `s`; 0 when
// `s` is empty or starts with anything else.
size_t spaceLength(std::string_view s);

// True when `s` is empty or white space throughout.
bool isBlank(std::string_view s);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_UNICODE_SPACE_H_
