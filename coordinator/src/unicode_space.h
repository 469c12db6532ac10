// Unicode white space in UTF-8 text under the coordinator's names; the set
// itself is vorn/text.h's.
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
