/*
 * Splits request targets and query strings into parts, looks up header fields in a flat list, and
 * builds plain-text error replies. Targets and queries are cut at their separators first and
 * percent-decoded afterwards, so an encoded '?', '&' or '=' stays part of the piece it was sent
 * in. setTarget decodes the path but leaves the query raw; queryParam decodes that later, pair by
 * pair, and queryValue builds on it.
 */
#include "http/message.h"

#include <algorithm>

namespace vorn::http {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool percentDecode(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    // Both digits must lie inside `in`: for "%4" the size is 2 and i + 2 is 2, so the cut-off
    // escape fails. `out` then holds only what was decoded before it.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, the byte '/'.
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

QueryParam queryParam(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    std::string key;
    // A pair without '=' is all name, since substr(0, npos) takes the whole of it. A name with a
    // malformed escape is passed over, not reported.
    if (!percentDecode(pair.substr(0, eq), &key) || key != name) continue;
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    QueryParam out;
    out.present = true;
    out.valid = percentDecode(raw, &out.value);
    // The failed decoding left a partial value, which the raw text replaces.
    if (!out.valid) out.value = std::string(raw);
    return out;
  }
  return {};
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  QueryParam p = queryParam(query, name);
  if (!p.present) return std::nullopt;
  return std::move(p.value);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalFold(f.first, name)) return f.second;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return equalFold(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // Erasing first moves the field to the end of the list. `value` must not be a view into this
  // object's own fields, because they are gone before add() copies it.
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

void Request::setPathValue(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

bool setTarget(Request& r, std::string_view target) {
  r.target = std::string(target);
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority path.
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    std::string_view scheme = rest.substr(0, scheme_end);
    if (!equalFold(scheme, "http") && !equalFold(scheme, "https")) return false;
    rest.remove_prefix(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos) {
      rest = "/";
    } else {
      rest.remove_prefix(path_start);
    }
  }
  size_t q = rest.find('?');
  std::string_view raw = rest.substr(0, q);
  r.query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  if (raw.empty()) raw = "/";
  r.rawPath = std::string(raw);
  // Decoded only after the cut at '?': "/a%3Fb?c" gives path "/a?b" and query "c", while rawPath
  // keeps "/a%3Fb".
  return percentDecode(raw, &r.path);
}

Response plainError(int status, std::string_view text) {
  Response res;
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.body.reserve(text.size() + 1);
  res.body.append(text);
  res.body.push_back('\n');
  return res;
}

Response notFound() {
  return plainError(404, "404 page not found");
}

Response methodNotAllowed(std::string_view allow) {
  Response res = plainError(405, "Method Not Allowed");
  res.headers.set("Allow", allow);
  return res;
}

}  // namespace vorn::http
