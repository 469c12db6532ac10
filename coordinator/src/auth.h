// Credentials on requests: the bearer token, the stored form of worker
// tokens, and a constant-time comparison. The wrappers apiAuth and
// workerAuth are members of Server (server.h).
#ifndef VORN_COORDINATOR_AUTH_H_
#define VORN_COORDINATOR_AUTH_H_

#include <string>
#include <string_view>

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

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_AUTH_H_
