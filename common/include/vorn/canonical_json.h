// The canonical form of a JSON text, over which payload and result hashes are
// computed: no white space outside strings; object members sorted by the bytes
// of their decoded keys, only the last of repeated keys kept; array order kept;
// numbers exactly as written; strings decoded and re-escaped as json_writer.h
// describes. Deep input is handled without recursion.
//
// Thread-safe (no shared state).
#pragma once

#include <string>
#include <string_view>

#include "vorn/json.h"

namespace vorn {

// Replaces `*out` with the canonical text of `text`. Fails (ok() false, `*out`
// unspecified) exactly when `text` is not one JSON value with optional
// surrounding white space, or is nested deeper than `max_depth`.
json::Error canonicalJSON(std::string_view text, std::string* out,
                          uint32_t max_depth = json::kDefaultMaxDepth);

// Appends the canonical text of an already parsed value.
void append_canonical(std::string& out, const json::Value& value);

}  // namespace vorn
