// Points in time as RFC 3339 text in the process's local time zone, with up to
// nine fractional digits of the second (trailing zeros dropped, no point when
// the fraction is zero) and the zone offset: "Z" for a zero offset, else
// +hh:mm / -hh:mm. Example: "2026-03-01T14:05:09.12345+01:00".
//
// Thread-safe (uses localtime_r).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn {

// Appends the text for `unix_micros` microseconds since 1970-01-01T00:00:00Z.
void append_rfc3339_micros(std::string& out, int64_t unix_micros);

// Appends the text for `unix_nanos` nanoseconds since 1970-01-01T00:00:00Z.
void append_rfc3339_nanos(std::string& out, int64_t unix_nanos);

std::string rfc3339_micros(int64_t unix_micros);
std::string rfc3339_nanos(int64_t unix_nanos);
std::string rfc3339(std::chrono::system_clock::time_point t);

}  // namespace vorn
