/*
 * Passes both calls on to vorn/text.h and adds no logic.
 */
#include "unicode_space.h"

#include "vorn/text.h"

namespace vorn::coordinator {

size_t spaceLength(std::string_view s) {
  return space_length(s);
}

bool isBlank(std::string_view s) {
  return is_blank(s);
}

}  // namespace vorn::coordinator
