// The coordinator's command line. Its settings come from the environment
// only; the command line offers just the help and the version.
#ifndef VORN_COORDINATOR_APP_COMMAND_LINE_H_
#define VORN_COORDINATOR_APP_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <vector>

namespace vorn::coordinator {

// The process must stop instead of serving: the text for standard output or
// standard error and the exit status (0 after help or version, 2 after a
// command-line error).
struct CommandLineExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `argv[0]` is the program as invoked. nullopt when there are no arguments:
// the coordinator starts as always.
std::optional<CommandLineExit> parseCommandLine(const std::vector<std::string>& argv);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_APP_COMMAND_LINE_H_
