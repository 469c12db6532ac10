// JSON in and out of handlers: the reply writers and the request body reader.
//
//   Response w;
//   writeJSON(w, 200, JSONMap().str("status", "online"));   // {"status":"online"}\n
//   writeJSON(w, 200, RawJSON{doc});   // a document built by the database or a writer
//   writeError(w, 409, "lease expired or invalid");         // {"error":"..."}\n
//
//   std::string lease_token;
//   if (!decodeJSON(r, {json::field("lease_token", &lease_token)}))
//     return errorResponse(400, "invalid lease request");
#ifndef VORN_COORDINATOR_HTTP_JSON_IO_H_
#define VORN_COORDINATOR_HTTP_JSON_IO_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "http/message.h"
#include "vorn/json_record.h"

namespace vorn::http {

// An already encoded JSON document: built by the database, or written by a
// handler in a record's declared member order. writeJSON compacts it (white
// space between tokens removed) and applies the reply escaping; member order
// is kept as it is.
struct RawJSON {
  std::string_view text;
};

// A map-shaped reply object: whatever the order of the calls, its members are
// written in ascending byte order of their keys. Adding a key again replaces
// the earlier value. Not thread-safe; a plain value.
class JSONMap {
 public:
  JSONMap& str(std::string key, std::string_view value);  // a JSON string
  JSONMap& integer(std::string key, int64_t value);
  JSONMap& boolean(std::string key, bool value);
  JSONMap& null(std::string key);
  // An encoded JSON value (such as a payload read back from the database),
  // embedded compacted. Must be valid JSON.
  JSONMap& raw(std::string key, std::string_view json);

  // The encoded object, without the trailing newline.
  std::string encode() const;

 private:
  std::map<std::string, std::string> members_;  // key -> encoded value
};

// Sets "Content-Type: application/json" (replacing any earlier value), the
// status, and the body: the value as JSON followed by one "\n". Other headers
// already set on `w` (Cache-Control, say) are kept. Strings are written with
// <, >, & as \u003c, \u003e, \u0026 and U+2028, U+2029 as \u2028, \u2029.
void writeJSON(Response& w, int status, const JSONMap& value);
// `value` must be one valid JSON value; invalid text is answered as a 500
// with an empty body so that a broken document never reaches a client.
void writeJSON(Response& w, int status, RawJSON value);

// writeJSON of {"error": message}.
void writeError(Response& w, int status, std::string_view message);

// Reads the request body as exactly one JSON value into the record described
// by `fields` (json::decode_record rules: unknown members refused, names
// matched without regard to case with an exact match preferred, null leaves
// the zero value, no fraction or exponent for integers, only white space
// after the value). Bodies over 1,048,576 bytes fail. The Content-Type is not
// looked at. Returns true on success; the caller answers its own 400
// otherwise.
bool decodeJSON(const Request& r, std::span<const json::Field> fields);
inline bool decodeJSON(const Request& r, std::initializer_list<json::Field> fields) {
  return decodeJSON(r, std::span<const json::Field>(fields.begin(), fields.size()));
}

// Shorthands returning a fresh response.
Response jsonResponse(int status, const JSONMap& value);
Response jsonResponse(int status, RawJSON value);
Response errorResponse(int status, std::string_view message);

}  // namespace vorn::http

#endif  // VORN_COORDINATOR_HTTP_JSON_IO_H_
