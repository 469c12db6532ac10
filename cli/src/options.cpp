#include "options.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api.h"
#include "vorn/build_info.h"
#include "vorn/workload_kinds.h"

namespace vorn::cli {
namespace {

constexpr const char* kDefaultCoordinator = "http://127.0.0.1:8080";

constexpr const char* kFooter = R"(
The coordinator's address comes from --coordinator, else VORN_COORDINATOR, else
http://127.0.0.1:8080. The operator's token comes from the file named by
--token-file, else VORN_API_TOKEN; never from an argument, which the process
list would show.

Exit status:
  0  done (submit: every line stored)
  1  the coordinator refused something (submit: some lines refused)
  2  usage error (command line, token, input file)
  3  the coordinator could not be reached, or answered nonsense)";

Stop usage_error(const std::string& message) {
  return Stop{kExitUsage, "", "vorn: " + message + "\nRun 'vorn --help' for the commands.\n"};
}

// The token file's first line, without its line end.
std::variant<std::string, Stop> read_token_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return usage_error("cannot read the token file " + path + ": " + std::strerror(errno));
  }
  std::string token;
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) {
    token.pop_back();
  }
  if (token.empty()) return usage_error("the token file " + path + " holds no token");
  return token;
}

std::string with_scheme(std::string address) {
  if (address.find("://") == std::string::npos) address = "http://" + address;
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace

std::variant<Options, Stop> parse_options(const std::vector<std::string>& argv,
                                          const Environment& env) {
  for (size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    const std::string& a = argv[i];
    if (a == "--token" || a.rfind("--token=", 0) == 0) {
      return usage_error(
          "the operator's token is never taken from an argument, which the process list shows: "
          "set VORN_API_TOKEN or use --token-file FILE");
    }
  }

  Options o;
  std::string coordinator;
  std::string token_file;
  CLI::App app("vorn: the VORN operator's command-line client.", "vorn");
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", "vorn " + std::string(build_version()));
  app.add_option("--coordinator", coordinator, "The coordinator's address (http[s]://host:port)");
  app.add_option("--token-file", token_file, "A file whose first line is the operator's token");

  std::vector<std::string> kinds;
  for (const WorkloadKind* k : workload_kinds()) kinds.emplace_back(k->name);
  const std::vector<std::string> statuses = {"queued", "running", "succeeded", "failed",
                                             "cancelled"};
  auto add_filters = [&](CLI::App* sub) {
    sub->add_option("--status", o.statuses, "Only tasks in these statuses (comma-separated)")
        ->delimiter(',')
        ->check(CLI::IsMember(statuses));
    sub->add_option("--kind", o.kind, "Only tasks of this kind")->check(CLI::IsMember(kinds));
  };

  CLI::App* submit =
      app.add_subcommand("submit", "Submit tasks, one JSON object per line (NDJSON), in batches");
  submit->add_option("file", o.file, "The file, or - for standard input")->required();
  submit->add_option(
      "--key-prefix", o.key_prefix,
      "Give line N the idempotency key PREFIX-N, so that a rerun adds no duplicates");

  CLI::App* tasks = app.add_subcommand("tasks", "List tasks, newest first");
  add_filters(tasks);
  tasks->add_option("--limit", o.limit, "At most this many tasks (default 50)")
      ->check(CLI::Range(1, 1000000));
  tasks->add_flag("--json", o.json, "One JSON object per task instead of a table");

  CLI::App* task = app.add_subcommand("task", "Show a task, its attempts and its events");
  task->add_option("id", o.ids, "The task's id")->required()->expected(1);
  task->add_flag("--json", o.json, "One JSON object {task, attempts, events}");

  CLI::App* cancel = app.add_subcommand("cancel", "Cancel queued or running tasks");
  cancel->add_option("ids", o.ids, "Task ids")->required();
  CLI::App* retry = app.add_subcommand("retry", "Queue failed or cancelled tasks again");
  retry->add_option("ids", o.ids, "Task ids")->required();

  CLI::App* workers = app.add_subcommand("workers", "List the enrolled workers, newest first");
  workers->add_flag("--json", o.json, "One JSON object per worker instead of a table");
  CLI::App* revoke = app.add_subcommand("revoke", "Shut a worker out for good");
  revoke->add_option("id", o.ids, "The worker's id")->required()->expected(1);

  CLI::App* stats = app.add_subcommand("stats", "Tasks created and finished per minute");
  stats->add_option("--minutes", o.minutes, "How many minutes back (1 to 1440, default 60)")
      ->check(CLI::Range(1, 1440));

  CLI::App* exp = app.add_subcommand(
      "export",
      "Every matching task with its result, one JSON object per line, on standard output");
  add_filters(exp);
  exp->add_option("--since", o.since, "Only tasks created at or after this RFC 3339 time");

  std::vector<std::string> args(argv.rbegin(), argv.rend() - 1);
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    std::string help;
    for (CLI::App* sub : app.get_subcommands()) help = sub->help();
    return Stop{kExitOk, help.empty() ? app.help() : help, ""};
  } catch (const CLI::CallForVersion& v) {
    return Stop{kExitOk, v.what() + std::string("\n"), ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }
  o.command = app.get_subcommands().front()->get_name();

  if (!coordinator.empty()) {
    o.coordinator = with_scheme(coordinator);
  } else if (env.coordinator != nullptr && *env.coordinator != '\0') {
    o.coordinator = with_scheme(env.coordinator);
  } else {
    o.coordinator = kDefaultCoordinator;
  }
  if (o.coordinator.rfind("http://", 0) != 0 && o.coordinator.rfind("https://", 0) != 0) {
    return usage_error("the coordinator's address must start with http:// or https://: " +
                       o.coordinator);
  }

  if (!token_file.empty()) {
    std::variant<std::string, Stop> t = read_token_file(token_file);
    if (auto* stop = std::get_if<Stop>(&t)) return *stop;
    o.token = std::get<std::string>(t);
  } else if (env.token != nullptr && *env.token != '\0') {
    o.token = env.token;
  } else {
    return usage_error("no operator token: set VORN_API_TOKEN or use --token-file FILE");
  }
  return o;
}

}  // namespace vorn::cli
