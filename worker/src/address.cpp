#include "address.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vorn::worker {
namespace {

constexpr const char* kRefused = "Coordinator requires HTTPS outside loopback";

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings from curl_url_get belong to the caller and must be released with curl_free.
struct CurlStringDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

bool is_c0_or_space(char c) {
  // Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
  // control characters and be stripped.
  return static_cast<unsigned char>(c) <= 0x20;
}

}  // namespace

std::string strip_url_noise(std::string_view url) {
  while (!url.empty() && is_c0_or_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_c0_or_space(url.back())) url.remove_suffix(1);
  std::string out;
  // Spaces inside the text stay; only tabs and line breaks are removed there.
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

namespace {

// The scheme in lower case, or nullopt when the text does not start with one.
std::optional<std::string> scheme_of(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return std::nullopt;
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return scheme;
}

// One part of a browser IPv4 address: decimal, 0x hex or 0 octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as 0. A lone "0" does not get here, being read as decimal.
  if (part.empty()) return 0;
  uint64_t v = 0;
  for (char c : part) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Catches 8 and 9 in an octal part, so "08" is not a number.
    if (d >= radix) return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // stays too large, never overflows
  }
  return v;
}

// Returns at least one part, even for an empty host, so callers may use back(). Neighbouring dots
// give empty parts.
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts;
}

// A host whose last label is a number is an IPv4 address for a browser (and
// must then parse as one); returns the dotted form, the host unchanged when it
// is a name, or an error.
Result<std::string> normalise_ipv4(const std::string& host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  // Digits are tested separately because "08" fails ipv4_number yet still marks the host as an
  // address, which must then be an error and not a name.
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits && !ipv4_number(last)) return host;

  if (parts.size() > 4) return Error("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    std::optional<uint64_t> n = ipv4_number(p);
    if (!n) return Error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Error("invalid IPv4 address");
  }
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

std::string base_url_from(std::string_view coordinator) {
  while (!coordinator.empty() && coordinator.back() == '/') coordinator.remove_suffix(1);
  return std::string(coordinator);
}

Result<std::string> normalised_host(std::string_view url) {
  std::string text = strip_url_noise(url);
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return Error("out of memory");
  // The flag lets curl parse schemes it has no support for, so the scheme alone is no error here.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));

  char* raw = nullptr;
  rc = curl_url_get(handle.get(), CURLUPART_HOST, &raw, 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  // host_text now owns the string; raw is cleared for the next call.
  CurlString host_text(raw);
  raw = nullptr;
  // Browsers reject IPv6 zone identifiers outright.
  if (curl_url_get(handle.get(), CURLUPART_ZONEID, &raw, 0) == CURLUE_OK) {
    curl_free(raw);
    return Error("invalid IPv6 address");
  }

  // curl keeps the letter case of names and compresses IPv6 itself.
  std::string host = host_text.get();
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A bracketed host is IPv6 and must skip the IPv4 step.
  if (!host.empty() && host.front() == '[') return host;
  return normalise_ipv4(host);
}

Status check_coordinator_url(std::string_view base_url) {
  std::string text = strip_url_noise(base_url);
  std::optional<std::string> scheme = scheme_of(text);
  if (!scheme) return Error("relative URL without a base");
  if (*scheme != "http" && *scheme != "https") return Error(kRefused);

  // The host is parsed before https is accepted, so a malformed https URL still gets the parser's
  // error.
  Result<std::string> host = normalised_host(text);
  if (!host) return host.error();
  if (*scheme == "https") return Status();
  if (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]") return Status();
  return Error(kRefused);
}

}  // namespace vorn::worker
