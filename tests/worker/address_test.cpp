#include "address.h"

#include <gtest/gtest.h>

namespace vorn::worker {
namespace {

constexpr const char* kRefused = "Coordinator requires HTTPS outside loopback";

TEST(BaseUrl, DropsEveryTrailingSlash) {
  EXPECT_EQ(base_url_from("http://localhost:8080///"), "http://localhost:8080");
  EXPECT_EQ(base_url_from("https://c.example/api/"), "https://c.example/api");
  EXPECT_EQ(base_url_from("http://localhost:8080"), "http://localhost:8080");
  // Nothing but slashes leaves an empty string. In the next case the line break inside the host
  // goes too, not just the blanks at both ends.
  EXPECT_EQ(base_url_from("///"), "");
  EXPECT_EQ(strip_url_noise(" \thttp://local\nhost:8080\r\n "), "http://localhost:8080");
}

TEST(AddressRule, LoopbackOverHttpAndAnyHostOverHttps) {
  const char* accepted[] = {
      "http://localhost:8080",
      "http://localhost",
      "http://LocalHost:9",
      "HTTP://LOCALHOST:8080/some/path",
      "http://127.0.0.1:1",
      "http://[::1]:8080",
      "http://[0:0:0:0:0:0:0:1]",
      "http://[::0001]:80",
      // IPv4 numbers in every form a browser reads.
      "http://2130706433",
      "http://0x7f.1",
      "http://0177.0.0.1",
      "http://127.1",
      "http://0x7F000001:8080",
      "http://127.0.0.1.",
      "http://%6c%6fcalhost",
      "http://user:pw@localhost:8080",
      "  http://localhost:8080  ",
      "https://coordinator.example.org",
      "https://10.0.0.5:8443",
      "HTTPS://Example.COM/x",
  };
  for (const char* url : accepted) {
    Status s = check_coordinator_url(url);
    EXPECT_TRUE(s.ok()) << url << ": " << s.error().message;
  }
}

TEST(AddressRule, EverythingElseIsRefused) {
  const char* refused[] = {
      "http://example.com",
      "http://127.0.0.2:8080",  // another loopback address is still not one of the three
      "http://10.0.0.1",
      "http://[::2]",
      "http://[::ffff:127.0.0.1]",
      "http://localhost.",
      "http://localhost.localdomain",
      "http://127.0.0.1.nip.io",
      "http://localhost@example.com",
      "http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f"
      "\xef\xbd\x93\xef\xbd\x94",  // full-width "localhost"
      "ftp://localhost",
      "ws://localhost:8080",
      "file:///tmp/x",
      "localhost:8080",
      "mailto:ops@localhost",
  };
  for (const char* url : refused) {
    Status s = check_coordinator_url(url);
    ASSERT_FALSE(s.ok()) << url;
    EXPECT_EQ(s.error().message, kRefused) << url;
  }
}

TEST(AddressRule, UnparsableUrlsGiveTheParserError) {
  // Several entries are just out of range: 256 exceeds a byte and 0x100000000 exceeds 32 bits.
  const char* broken[] = {
      "",
      "localhost",
      "//localhost:8080",
      "http://",
      "http://[::1",
      "http://loc alhost",
      "http://localhost:99999",
      "http://256.0.0.1",
      "http://1.2.3.4.5",
      "http://0x100000000",
      "http://[::1%25lo]",
  };
  for (const char* url : broken) {
    Status s = check_coordinator_url(url);
    ASSERT_FALSE(s.ok()) << url;
    EXPECT_NE(s.error().message, kRefused) << url;
    EXPECT_FALSE(s.error().message.empty()) << url;
  }
}

TEST(AddressRule, NormalisedHostForms) {
  struct Case {
    const char* url;
    const char* host;
  };
  // In 192.168.0x1 the last part covers two bytes, giving 0.1.
  const Case cases[] = {
      {"http://LOCALHOST", "localhost"},         {"http://0x7f.0.0.1", "127.0.0.1"},
      {"http://017700000001", "127.0.0.1"},      {"http://0x7f.1.", "127.0.0.1"},
      {"http://192.168.0x1", "192.168.0.1"},     {"http://[0:0::1]", "[::1]"},
      {"http://[2001:DB8::1]", "[2001:db8::1]"}, {"https://Example.com", "example.com"},
  };
  for (const Case& c : cases) {
    Result<std::string> host = normalised_host(c.url);
    ASSERT_TRUE(host.ok()) << c.url << ": " << host.error().message;
    EXPECT_EQ(*host, c.host) << c.url;
  }
}

}  // namespace
}  // namespace vorn::worker
