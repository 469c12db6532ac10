// Values the JSON reader accepts but PostgreSQL refuses to store, so that a
// handler can answer its own 400 before it begins a transaction instead of
// failing a statement with a 500.
//
// The rules are PostgreSQL 15's own (text input, jsonb input and numeric's
// storage format), no stricter. Stateless and thread-safe.
#ifndef VORN_COORDINATOR_DB_STORABLE_H_
#define VORN_COORDINATOR_DB_STORABLE_H_

#include <string_view>

#include "vorn/json.h"

namespace vorn::db {

// A text value: anything but a NUL character (UTF-8 validity is the JSON
// reader's, which replaces invalid bytes).
bool text_storable(std::string_view s);

// A JSON number literal, as the reader keeps it, that fits jsonb's numeric:
// at most 16383 digits after the point (exponent applied, trailing zeros
// counted), a leading digit below 10^131072, and an exponent of magnitude
// below 2^30 - 1 whatever the digits (0e1073741823 is refused too).
bool numeric_storable(std::string_view literal);

// A parsed JSON value that jsonb accepts: no NUL in any string or member
// name, and every number numeric_storable. Nesting is walked without
// recursion.
bool jsonb_storable(const json::Value& value);

}  // namespace vorn::db

#endif  // VORN_COORDINATOR_DB_STORABLE_H_
