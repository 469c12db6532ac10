// Text from outside (the coordinator, the GPU runner, the operating system)
// made safe to print on a terminal.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace vorn::worker {

// `s` made safe for a terminal: C0 controls other than tab and line feed and
// DEL become "\x1b" and the like, C1 controls "\u009b" and the like, and bytes
// that are not UTF-8 "\xff" and the like; everything else is unchanged.
std::string printable(std::string_view s);

// Writes `label` and the error's message, made printable, as one line on
// standard error.
void report_error(std::string_view label, const Error& error);

}  // namespace vorn::worker
