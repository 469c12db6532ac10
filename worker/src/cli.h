// The worker's command line: the settings record and its parser.
//
// Stateless apart from reading the process arguments given to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn::worker {

// The settings, from the command line (the enrollment token also from
// VORN_ENROLLMENT_TOKEN).
struct Args {
  std::string coordinator = "http://localhost:8080";
  std::string name = "vorn-node";
  std::optional<std::string> enrollment_token;
  std::string identity_file = "./vorn-identity.json";
  bool check = false;
  std::string gpu_worker = "./vorn-gpu-worker";
  // After a stop signal, how long a task in hand may still take before it
  // is handed back; whole seconds, 0 to kMaxGracePeriod.
  uint32_t grace_period = 30;
  // How many tasks run at once, 1 to kMaxSlots; kAutoSlots ("auto") for one
  // per CPU core, settled once the hardware is known.
  uint32_t slots = 1;
};

inline constexpr uint32_t kMaxGracePeriod = 86400;
inline constexpr uint32_t kAutoSlots = 0;
inline constexpr uint32_t kMaxSlots = 1024;

// The parser's verdict when the program must stop instead of running: the
// text for standard output or standard error and the exit status (0 after
// help, 2 after a command-line error).
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses `argv` (argv[0] is the program as invoked). `env_token` is the value
// of VORN_ENROLLMENT_TOKEN at the time the option table is built, or nullptr
// when it is unset; a token on the command line wins over it.
std::variant<Args, CliExit> parse_args(const std::vector<std::string>& argv, const char* env_token);

}  // namespace vorn::worker
