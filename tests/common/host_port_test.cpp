/*
 * Checks how split_host_port divides an address into host and port, with one table of addresses
 * run through a single loop. An address that splits must give both parts, and one that does not
 * must give its error and leave the outputs alone.
 */
#include "vorn/host_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn {
namespace {

TEST(HostPort, SplitsAtTheLastColon) {
  struct Case {
    std::string addr;
    HostPortError error;
    std::string host;
    std::string port;
  };
  // Brackets are dropped from the host, and an IPv6 address without them is refused because its
  // last colon is ambiguous. Either part may be empty.
  const std::vector<Case> cases = {
      {"127.0.0.1:8080", HostPortError::kNone, "127.0.0.1", "8080"},
      {"[::1]:7000", HostPortError::kNone, "::1", "7000"},
      {":6379", HostPortError::kNone, "", "6379"},
      {"host:", HostPortError::kNone, "host", ""},
      {"host:http", HostPortError::kNone, "host", "http"},  // the port's meaning is the caller's
      {"[]:1", HostPortError::kNone, "", "1"},
      {"localhost", HostPortError::kMissingPort, "", ""},
      {"", HostPortError::kMissingPort, "", ""},
      {"[::1:1", HostPortError::kMissingBracket, "", ""},
      {"[:1", HostPortError::kMissingBracket, "", ""},
      {"[::1]x:1", HostPortError::kMissingBracket, "", ""},
      {"::1:80", HostPortError::kTooManyColons, "", ""},
  };
  for (const Case& c : cases) {
    // An empty text is a valid result, so the marker has to be a word no case yields. It shows
    // that a failed split writes neither output.
    std::string_view host = "unset", port = "unset";
    EXPECT_EQ(split_host_port(c.addr, &host, &port), c.error) << c.addr;
    if (c.error == HostPortError::kNone) {
      EXPECT_EQ(host, c.host) << c.addr;
      EXPECT_EQ(port, c.port) << c.addr;
    } else {
      EXPECT_EQ(host, "unset") << c.addr;
      EXPECT_EQ(port, "unset") << c.addr;
    }
  }
}

}  // namespace
}  // namespace vorn
