// The worker's identity (id and token from enrolment), its file, and the
// enrolment itself.
//
// Thread-compatible; used only during start-up.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "error.h"
#include "hardware.h"
#include "http_client.h"
#include "vorn/fd.h"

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

// The identity file in the making. create() makes the missing parent
// directories and, beside the final path, a temporary file (exclusively,
// mode 0600) holding as many bytes as an identity from the coordinator takes,
// synced, so that a full disk shows before enrolment; commit() writes the
// identity over them, cut to its length, syncs it, links it to the final path
// (never replacing a file there) and syncs the folder, so the file appears
// whole or not at all. An uncommitted temporary file is removed on
// destruction. Errors are the operating system's.
class IdentityDraft {
 public:
  static Result<std::unique_ptr<IdentityDraft>> create(const std::string& path);
  ~IdentityDraft();
  IdentityDraft(const IdentityDraft&) = delete;
  IdentityDraft& operator=(const IdentityDraft&) = delete;

  // Only once.
  Status commit(const Identity& identity);

 private:
  IdentityDraft() = default;
  std::string path_, dir_;
  std::string temp_;  // empty once linked into place
  Fd fd_;
};

// IdentityDraft::create, then commit: creates missing parent directories and
// the file with mode 0600, whole and synced. Never replaces an existing file.
// Errors are the operating system's.
Status save_identity(const std::string& path, const Identity& identity);

// Reads the identity file if it exists; otherwise makes sure the file can be
// created (IdentityDraft), enrols with the enrollment token, saves the new
// identity, prints "New VORN worker registered" and
// returns it. Errors: "Enrollment token required for first registration",
// the file's or the reader's error, the HTTP client's error, a status error
// naming the status and URL.
Result<Identity> load_or_register(HttpClient& client, const std::string& base_url, const Args& args,
                                  const Hardware& hardware,
                                  const std::vector<std::string>& capabilities);

}  // namespace vorn::worker
