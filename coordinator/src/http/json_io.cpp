/*
 * Builds JSON replies and decodes JSON request bodies. The JSONMap setters turn each value into
 * JSON text at once, so encode() only has to join the members. The writeJSON overloads fill a
 * Response the caller already has, while jsonResponse and errorResponse start from a fresh one.
 */
#include "http/json_io.h"

#include "vorn/json_writer.h"

namespace vorn::http {

// Ties the two body limits together: changing one alone stops the build.
static_assert(kMaxRequestBody == json::kMaxBodyBytes);

JSONMap& JSONMap::str(std::string key, std::string_view value) {
  std::string v;
  json::append_string(v, value);
  members_[std::move(key)] = std::move(v);
  return *this;
}

JSONMap& JSONMap::integer(std::string key, int64_t value) {
  std::string v;
  json::append_int(v, value);
  members_[std::move(key)] = std::move(v);
  return *this;
}

JSONMap& JSONMap::boolean(std::string key, bool value) {
  members_[std::move(key)] = value ? "true" : "false";
  return *this;
}

JSONMap& JSONMap::null(std::string key) {
  members_[std::move(key)] = "null";
  return *this;
}

// Text that cannot be compacted becomes null here, discarding partial output, whereas the RawJSON
// writeJSON answers 500.
JSONMap& JSONMap::raw(std::string key, std::string_view json) {
  std::string v;
  if (!json::append_compacted(v, json)) v = "null";
  members_[std::move(key)] = std::move(v);
  return *this;
}

std::string JSONMap::encode() const {
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : members_) {  // std::map orders keys bytewise
    if (!first) out.push_back(',');
    first = false;
    json::append_string(out, k);
    out.push_back(':');
    // Already encoded, so it goes in unescaped: str("a", "x") stores "x" with its quotes, giving
    // {"a":"x"}.
    out += v;
  }
  out.push_back('}');
  return out;
}

void writeJSON(Response& w, int status, const JSONMap& value) {
  w.headers.set("Content-Type", "application/json");
  w.status = status;
  w.body = value.encode();
  w.body.push_back('\n');
}

void writeJSON(Response& w, int status, RawJSON value) {
  std::string body;
  body.reserve(value.text.size() + 1);
  if (!json::append_compacted(body, value.text)) {
    // Resets the whole reply, so headers set earlier are dropped too and the 500 has no body.
    w = Response{};
    w.status = 500;
    return;
  }
  body.push_back('\n');
  w.headers.set("Content-Type", "application/json");
  w.status = status;
  w.body = std::move(body);
}

void writeError(Response& w, int status, std::string_view message) {
  writeJSON(w, status, JSONMap().str("error", message));
}

Response jsonResponse(int status, const JSONMap& value) {
  Response w;
  writeJSON(w, status, value);
  return w;
}

Response jsonResponse(int status, RawJSON value) {
  Response w;
  writeJSON(w, status, value);
  return w;
}

Response errorResponse(int status, std::string_view message) {
  Response w;
  writeError(w, status, message);
  return w;
}

bool decodeJSON(const Request& r, std::span<const json::Field> fields) {
  // Oversized bodies are refused before parsing; callers get the same false as for a decoding
  // failure.
  if (r.bodyTooLarge || !json::body_size_ok(r.body.size())) return false;
  return json::decode_record(r.body, fields).ok();
}

}  // namespace vorn::http
