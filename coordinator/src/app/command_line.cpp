/*
 * Decides whether the process goes on to serve or prints something and stops. Without arguments
 * parseCommandLine returns nullopt; otherwise it first looks through the arguments for an unknown
 * one, and only then picks version or help. It prints nothing itself: text and exit status go back
 * to the caller in a CommandLineExit. The default address and the lease numbers in the help come
 * from named constants, so they follow a change of those.
 */
#include "app/command_line.h"

#include <string_view>

#include "app/config.h"
#include "vorn/build_info.h"

namespace vorn::coordinator {
namespace {

// Keeps what follows the last slash: "/usr/bin/coord" gives "coord", and a name without a slash
// stays whole. An empty result, as from "" or "bin/", falls back to the fixed name.
std::string programName(const std::string& argv0) {
  const size_t slash = argv0.rfind('/');
  std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
  return name.empty() ? "vorn-coordinator" : name;
}

std::string usageLine(const std::string& program) {
  return "Usage: " + program + " [OPTIONS]";
}

// Every variable that main() reads, with the texts of the README's table.
std::string helpText(const std::string& program) {
  return usageLine(program) +
         "\n"
         "\n"
         "Serves the VORN HTTP API and web console, keeping workers and tasks in\n"
         "PostgreSQL. Settings come from the environment only (an empty value counts\n"
         "as unset):\n"
         "\n"
         "  DATABASE_URL           required  PostgreSQL connection string (URL or key=value)\n"
         "  VORN_API_TOKEN         required  the operator's bearer token\n"
         "  VORN_ENROLLMENT_TOKEN  required  the token a worker presents to enrol\n"
         "  LISTEN_ADDR            optional  HTTP listen address, host:port [default: " +
         std::string(kDefaultListenAddr) +
         "]\n"
         "  REDIS_ADDR             optional  host:port of Redis; queued task ids are\n"
         "                                   published on vorn:tasks [default: no Redis]\n"
         "  REDIS_PASSWORD         optional  used only with REDIS_ADDR\n"
         "  VORN_LEASE_SECONDS     optional  lease length, " +
         std::to_string(kMinLeaseSeconds) + " to " + std::to_string(kMaxLeaseSeconds) +
         " [default: " + std::to_string(kDefaultLeaseSeconds) +
         "]\n"
         "  VORN_ACCESS_LOG        optional  1: one log line per request [default: 0]\n"
         "\n"
         "libpq's own PG* variables (PGSSLROOTCERT, PGCONNECT_TIMEOUT, ...) also apply\n"
         "to the database connection. The settings are documented in README.md\n"
         "(\"Coordinator configuration\"); the package installs a commented template as\n"
         "/etc/vorn/coordinator.env, which its systemd unit reads.\n"
         "\n"
         "Options:\n"
         "  -h, --help     Print help\n"
         "      --version  Print version\n";
}

}  // namespace

std::optional<CommandLineExit> parseCommandLine(const std::vector<std::string>& argv) {
  // This also covers an empty vector, so argv[0] and argv[1] exist for the code below.
  if (argv.size() <= 1) return std::nullopt;
  const std::string program = programName(argv[0]);
  // Any argument that is not one of the two options is refused, wherever it
  // stands: the coordinator has no other option to mistake it for.
  for (size_t i = 1; i < argv.size(); ++i) {
    // The whole list is checked before an option takes effect, so "--version extra" ends in the
    // error and prints no version.
    const std::string& arg = argv[i];
    if (arg != "-h" && arg != "--help" && arg != "--version") {
      CommandLineExit exit;
      exit.status = 2;
      exit.err = "error: unexpected argument '" + arg +
                 "' found; the coordinator reads its settings from the environment\n\n" +
                 usageLine(program) + "\n\nFor more information, try '--help'.\n";
      return exit;
    }
  }
  CommandLineExit exit;
  // The first argument decides: "--version --help" prints the version, "--help --version" the
  // help. Status keeps its default of 0.
  if (argv[1] == "--version") {
    exit.out = "vorn-coordinator " + std::string(build_version()) + " (revision " +
               std::string(build_revision()) + ")\n";
  } else {
    exit.out = helpText(program);
  }
  return exit;
}

}  // namespace vorn::coordinator
