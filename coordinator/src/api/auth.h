// Credentials on requests: the bearer token, the stored form of worker
// tokens, and a constant-time comparison. The wrappers apiAuth and
// workerAuth are members of Server (server.h).
#ifndef VORN_COORDINATOR_API_AUTH_H_
#define VORN_COORDINATOR_API_AUTH_H_

#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "http/message.h"

namespace vorn::coordinator {

// The token of the first "Authorization" header value when that value is
// exactly two fields separated by white space, the first being "Bearer" in
// any letter case; empty in every other case (missing header included).
std::string bearerToken(const http::Request& r);

// SHA-256 of the token's bytes as 64 lower-case hexadecimal characters: the
// form in which worker tokens are stored and looked up.
std::string tokenHash(std::string_view token);

// Byte-wise equality whose running time does not depend on where the first
// difference lies; only a difference in length ends it early.
bool constantTimeEqual(std::string_view a, std::string_view b);

// The worker-token lookup, sent by each worker handler with its first
// database round trip: one parameter, the token's hash; one row with the
// worker's id when a worker holds the token.
extern const db::Statement kWorkerByTokenHash;

// The worker's id from the result of kWorkerByTokenHash; nullopt when the
// lookup failed or found no worker.
std::optional<std::string> workerIdOf(const db::Result& lookup);

// The answer to a request whose token lookup did not yield a worker: 401
// "invalid worker token" when it ran and matched none; 500 "worker
// authentication failed" when it could not run (no connection, a time-out),
// which says nothing about the token.
http::Response refuseWorker(const db::Result& lookup);
// The 500 for a lookup that could not even be sent.
http::Response workerAuthFailed();

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_AUTH_H_
