// vorn-worker: the volunteer machine's agent.
#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "agent.h"
#include "cli.h"

namespace {

int run_agent(const std::vector<std::string>& argv) {
  using namespace vorn::worker;
  std::variant<Args, CliExit> parsed = parse_args(argv, std::getenv("VORN_ENROLLMENT_TOKEN"));
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    return exit->status;
  }
  Status outcome = run_main_sequence(std::get<Args>(parsed));
  if (!outcome) {
    std::cerr << format_fatal(outcome.error()) << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A GPU runner that exits early must turn into a write error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::vector<std::string> arguments(argv, argv + argc);
  int status = 0;
  try {
    // The agent's loop runs on a thread of its own; each task's execution
    // gets one more (see agent.cpp).
    std::thread runtime([&arguments, &status] {
      try {
        status = run_agent(arguments);
      } catch (const std::exception& e) {
        std::cerr << "thread 'main' panicked: " << e.what() << std::endl;
        status = 101;
      }
    });
    runtime.join();
  } catch (const std::system_error& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    return 101;
  }
  return status;
}
