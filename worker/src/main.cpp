// vorn-worker: the volunteer machine's agent.
#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "agent.h"
#include "cli.h"
#include "stop.h"
#include "terminal.h"

namespace {

// `left_running` is set when the agent stopped with a task's execution
// thread still computing.
int run_agent(const std::vector<std::string>& argv, const std::optional<std::string>& env_token,
              bool* left_running) {
  using namespace vorn::worker;
  std::variant<Args, CliExit> parsed = parse_args(argv, env_token ? env_token->c_str() : nullptr);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::cout << exit->out << std::flush;
    std::cerr << exit->err << std::flush;
    return exit->status;
  }
  Result<Ending> outcome = run_main_sequence(std::get<Args>(parsed));
  if (!outcome) {
    std::cerr << printable(format_fatal(outcome.error())) << std::flush;
    return 1;
  }
  *left_running = *outcome == Ending::kExecutionLeftRunning;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A GPU runner that exits early must turn into a write error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit must turn into a write error too, so that a half-made
  // identity file is cleaned up.
  std::signal(SIGXFSZ, SIG_IGN);
  // Read the token once and take it out of the environment before any thread
  // starts: the GPU runner and other children inherit the environment.
  std::optional<std::string> env_token;
  if (const char* token = std::getenv("VORN_ENROLLMENT_TOKEN")) env_token = token;
  ::unsetenv("VORN_ENROLLMENT_TOKEN");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::vector<std::string> arguments(argv, argv + argc);
  int status = 0;
  bool left_running = false;
  // SIGTERM and SIGINT go to a thread of their own (stop.h), blocked in
  // every other thread, so this comes before the agent's thread starts.
  if (vorn::worker::Status caught = vorn::worker::catch_stop_signals(); !caught) {
    std::cerr << "Failed building the Runtime: " << caught.error().message << std::endl;
    return 101;
  }
  try {
    // The agent's loop runs on a thread of its own; each task's execution
    // gets one more (see agent.cpp). These two threads are all there is of
    // the "Runtime" that the start-up failure names.
    std::thread agent_thread([&arguments, &env_token, &status, &left_running] {
      try {
        status = run_agent(arguments, env_token, &left_running);
      } catch (const std::exception& e) {
        std::cerr << "thread 'main' panicked: " << vorn::worker::printable(e.what()) << std::endl;
        status = 101;
      }
    });
    agent_thread.join();
  } catch (const std::system_error& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    return 101;
  }
  if (left_running) {
    // Nothing may be torn down under the computation that still runs.
    std::cout << std::flush;
    std::cerr << std::flush;
    std::_Exit(status);
  }
  return status;
}
