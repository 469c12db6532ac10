// The coordinator's address: the base URL and the rule that plain HTTP is
// allowed only to the loopback names.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace vorn::worker {

// `coordinator` with every trailing '/' removed.
std::string base_url_from(std::string_view coordinator);

// The URL as a browser would read it before parsing: leading and trailing
// control characters and spaces dropped, tabs and line breaks removed. Request
// URLs are built on this form of the base URL.
std::string strip_url_noise(std::string_view url);

// The host of an http/https URL in browser-normalised form: ASCII lower case,
// IPv4 numbers (decimal, octal, hex, short forms) in dotted decimal, IPv6 in
// brackets and compressed. Errors are the URL parser's.
Result<std::string> normalised_host(std::string_view url);

// Success for an https URL with any host, and for an http URL whose
// normalised host is exactly "localhost", "127.0.0.1" or "[::1]". A URL that
// does not parse gives the parser's error; every other URL gives
// "Coordinator requires HTTPS outside loopback".
Status check_coordinator_url(std::string_view base_url);

}  // namespace vorn::worker
