// The worker's identity (id and token from enrolment), its file, and the
// enrolment itself.
//
// Thread-compatible; used only during start-up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "error.h"
#include "hardware.h"
#include "http_client.h"

namespace vorn::worker {

struct Identity {
  std::string worker_id;
  std::string token;
};

// The identity file's bytes: "{\n  \"worker_id\": ...,\n  \"token\": ...\n}",
// no line end after the brace.
std::string encode_identity(const Identity& identity);

// Reads one JSON object with string members `worker_id` and `token` (others
// ignored, any order). Errors are the JSON reader's.
Result<Identity> decode_identity(std::string_view text);

// The compact enrolment body, keys in alphabetical order.
std::string registration_body(const Args& args, const Hardware& hardware,
                              const std::vector<std::string>& capabilities);

// Creates missing parent directories, then creates the file exclusively with
// mode 0600, writes it whole and syncs it. Never replaces an existing file.
// Errors are the operating system's.
Status save_identity(const std::string& path, const Identity& identity);

// Reads the identity file if it exists; otherwise enrols with the enrollment
// token, saves the new identity, prints "New VORN worker registered" and
// returns it. Errors: "Enrollment token required for first registration",
// the file's or the reader's error, the HTTP client's error, a status error
// naming the status and URL.
Result<Identity> load_or_register(HttpClient& client, const std::string& base_url, const Args& args,
                                  const Hardware& hardware,
                                  const std::vector<std::string>& capabilities);

}  // namespace vorn::worker
