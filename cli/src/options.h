// vorn's command line: the command, its arguments, and where the coordinator
// and the operator's token come from.
//
// Stateless apart from reading the arguments and the environment given to it.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn::cli {

struct Options {
  std::string command;  // "submit", "tasks", "task", ...
  std::string coordinator;
  std::string token;

  std::string file;        // submit: a path, or "-" for standard input
  std::string key_prefix;  // submit: empty for none

  std::vector<std::string> statuses;  // tasks, export
  std::string kind;                   // tasks, export
  std::string since;                  // export: RFC 3339
  int limit = 50;                     // tasks
  bool json = false;                  // tasks, task, workers
  std::vector<std::string> ids;       // task, cancel, retry, revoke
  int minutes = 60;                   // stats
};

// The parser's verdict when no command is to run: text for standard output
// or standard error and the exit status (0 after --help, 2 for a usage error).
struct Stop {
  int status = 0;
  std::string out;
  std::string err;
};

// The environment values the command line falls back on (nullptr: unset).
struct Environment {
  const char* coordinator = nullptr;  // VORN_COORDINATOR
  const char* token = nullptr;        // VORN_API_TOKEN
};

// Parses `argv` (argv[0] is the program). The token comes from the file named
// by --token-file, else from VORN_API_TOKEN; never from an argument.
std::variant<Options, Stop> parse_options(const std::vector<std::string>& argv,
                                          const Environment& env);

}  // namespace vorn::cli
