// Settings read from the environment at start: Config, which the handlers
// read, and the parsers of the variables that need more than a copy.
#ifndef VORN_COORDINATOR_APP_CONFIG_H_
#define VORN_COORDINATOR_APP_CONFIG_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::coordinator {

inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:8080";
inline constexpr int kDefaultLeaseSeconds = 60;
inline constexpr int kMinLeaseSeconds = 10;
inline constexpr int kMaxLeaseSeconds = 3600;

// Settings the handlers need, fixed after start.
struct Config {
  std::string APIToken;                     // VORN_API_TOKEN, compared by apiAuth
  std::string EnrollmentToken;              // VORN_ENROLLMENT_TOKEN, compared by registerWorker
  int LeaseSeconds = kDefaultLeaseSeconds;  // VORN_LEASE_SECONDS, 10..3600
};

// How long finished tasks are kept after they finished, by final status
// (VORN_RETAIN_SUCCEEDED, VORN_RETAIN_FAILED, VORN_RETAIN_CANCELLED); nullopt
// keeps them forever.
struct Retention {
  std::optional<std::chrono::seconds> Succeeded;
  std::optional<std::chrono::seconds> Failed;
  std::optional<std::chrono::seconds> Cancelled;

  bool any() const { return Succeeded || Failed || Cancelled; }
};

// The longest retention a setting may ask for: a hundred years. Longer is
// keeping forever, which an unset variable says; the bound also keeps the
// cut-off time well inside what the database can represent.
inline constexpr std::chrono::seconds kMaxRetention{36500LL * 24 * 3600};

// The environment variable `name`; a variable set to the empty string counts
// as not set and yields "".
std::string getenvOrEmpty(const char* name);

// VORN_LEASE_SECONDS: empty means the default 60; otherwise a decimal integer
// with an optional leading sign and nothing else (no spaces, no unit) within
// 10..3600. nullopt when the text is refused.
std::optional<int> parseLeaseSeconds(std::string_view text);

// A VORN_RETAIN_* value: empty keeps forever (*keep is nullopt); otherwise
// a whole decimal number (leading zeros allowed) followed by one unit, s, m,
// h or d, and nothing else (no sign, no spaces), from 1s to kMaxRetention.
// Zero is refused: it would delete a result before anyone could read it.
// False when the text is refused; *keep is then unchanged.
bool parseRetention(std::string_view text, std::optional<std::chrono::seconds>* keep);

// VORN_ACCESS_LOG: empty or "0" leaves the access log off, "1" turns it on;
// nullopt for any other text.
std::optional<bool> parseAccessLog(std::string_view text);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_APP_CONFIG_H_
