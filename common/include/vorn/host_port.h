// Splitting a network address "host:port" or "[v6 host]:port". Only the
// syntax: what makes a valid port, and how each failure is worded, is the
// caller's business. Thread-safe.
#pragma once

#include <string_view>

namespace vorn {

enum class HostPortError {
  kNone,
  kMissingPort,     // no colon at all
  kMissingBracket,  // a '[' host without its closing ']'
  kTooManyColons,   // an IPv6 host without brackets
};

// Splits `addr` at its last colon; `host` loses its brackets. Both views
// point into `addr` and are left unset on an error.
HostPortError split_host_port(std::string_view addr, std::string_view* host,
                              std::string_view* port);

}  // namespace vorn
