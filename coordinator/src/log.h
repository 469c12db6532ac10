// The coordinator's one logger: lines on standard error, each starting with
// the local date and time as "YYYY/MM/DD HH:MM:SS " followed by the message.
// Safe to call from any thread; lines never interleave.
#ifndef VORN_COORDINATOR_LOG_H_
#define VORN_COORDINATOR_LOG_H_

#include <string_view>

namespace vorn::coordinator {

// Writes one line; a trailing newline in `message` is not doubled.
void logLine(std::string_view message);

// Writes one line and ends the process with exit status 1 at once, without
// any clean-up.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_LOG_H_
