/*
 * Turns a page's last row into an opaque token and back. Encoding joins time and id with a comma
 * and passes them through base64Url; decoding reverses that with unBase64Url, splits at the first
 * comma and checks both halves, so a malformed token gives nullopt. Calls share no mutable state.
 */
#include "api/page_cursor.h"

#include <charconv>
#include <cstdint>

#include "tasks/uuid.h"

namespace vorn::coordinator {

namespace {

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64Url(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char byte : in) {
    // Old bits falling off the top of acc do no harm: at most 4 unread bits are carried into each
    // byte.
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kBase64Url[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kBase64Url[(acc << (6 - bits)) & 0x3F];
  return out;
}

// Unpadded base64url only; nullopt for anything else, unused bits included.
std::optional<std::string> unBase64Url(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // The length of 64 leaves out the array's closing NUL, so a NUL in the input is refused.
    const char* at = std::char_traits<char>::find(kBase64Url, 64, c);
    if (!at) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(at - kBase64Url);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Six bits left mean a lone last character, which cannot hold a byte. Clear unused bits keep one
  // spelling per value: "QQ" decodes to "A", while "QR" would give the same byte and is refused.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string encodePageCursor(std::string_view micros, std::string_view id) {
  std::string raw(micros);
  raw += ',';
  raw += id;
  return base64Url(raw);
}

void appendNextCursor(std::string& doc, const std::optional<PageCursor>& last) {
  doc += ",\"next_cursor\":";
  if (!last) {
    doc += "null";
    return;
  }
  doc += '"';
  doc += encodePageCursor(last->micros, last->id);
  doc += '"';
}

std::optional<PageCursor> decodePageCursor(std::string_view text) {
  if (text.empty() || text.size() > 120) return std::nullopt;
  std::optional<std::string> raw = unBase64Url(text);
  if (!raw) return std::nullopt;
  const size_t comma = raw->find(',');
  if (comma == std::string::npos) return std::nullopt;
  std::string_view micros = std::string_view(*raw).substr(0, comma);
  std::string_view id = std::string_view(*raw).substr(comma + 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(micros.data(), micros.data() + micros.size(), n);
  if (micros.empty() || ec != std::errc() || end != micros.data() + micros.size() ||
      !validUUID(id)) {
    return std::nullopt;
  }
  // Rebuilt from the parsed number, so "007" comes back as "7".
  return PageCursor{std::to_string(n), std::string(id)};
}

}  // namespace vorn::coordinator
