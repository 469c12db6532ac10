// A real coordinator on a fresh database for the browser tests.
//
//   vorn_console_backend <api-token>
//
// Prints one JSON line {"port":N,"enrollment_token":"..."} once the
// coordinator listens, then runs until standard input is closed (the Node
// driver ending, normally or not), stops the coordinator, drops the database
// and writes the coordinator's log to standard error.
#include <cstdio>
#include <iostream>
#include <string>

#include "harness/test_support.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]).empty()) {
    std::fprintf(stderr, "usage: %s <api-token>\n", argv[0]);
    return 2;
  }
  using vorn::test::CoordinatorProcess;
  vorn::test::TestDatabase db;
  CoordinatorProcess coordinator;
  if (!coordinator.start_for(db, {{"VORN_API_TOKEN", argv[1]}})) {
    std::fprintf(stderr, "coordinator did not start:\n%s", coordinator.stderr_text().c_str());
    return 1;
  }
  std::cout << "{\"port\":" << coordinator.port() << ",\"enrollment_token\":\""
            << CoordinatorProcess::kEnrollmentToken << "\"}" << std::endl;

  char buf[256];
  while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0) {
  }

  int status = coordinator.stop();
  std::fprintf(stderr, "%s", coordinator.stderr_text().c_str());
  if (status != 0) {
    std::fprintf(stderr, "coordinator exited with status %d\n", status);
    return 1;
  }
  return 0;
}
