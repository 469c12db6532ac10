// Starting and stopping the real coordinator binary.
#include <gtest/gtest.h>

#include <cstdlib>

#include "harness/test_support.h"

namespace vorn::test {

// Runs the coordinator as a child process and turns its stderr into text that tests can check.
// start_for builds an environment around a test database and calls start, which spawns the binary
// and, unless told otherwise, waits until that very process owns the listening socket.
// FatalMessage covers the opposite case, settings with which the coordinator must exit, and reads
// its one log message through LogMessages. That function strips the time stamp from each line and
// records a test failure for a line without one.
std::vector<std::string> LogMessages(const std::string& log) {
  // Digits everywhere but at the separators.
  auto stamped = [](const std::string& line) {
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
  };
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    if (stamped(line)) {
      // The shape is 20 characters long with its trailing space, so "2024/01/02 03:04:05 ready"
      // yields "ready".
      out.push_back(line.substr(20));
    } else {
      ADD_FAILURE() << "log line without time stamp: " << line;
    }
    pos = end + 1;
  }
  return out;
}

namespace {

int PortOf(const std::string& listen_addr) {
  // The last colon counts, so "[::1]:8080" gives 8080. Without a colon the result is 0, which
  // start treats as a port it cannot check.
  size_t colon = listen_addr.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(listen_addr.c_str() + colon + 1);
}

}  // namespace

CoordinatorProcess::~CoordinatorProcess() {
  // Stopped before its stderr is read, so that the text printed for a failed test includes what
  // the coordinator wrote while shutting down.
  stop();
  if (::testing::Test::HasFailure()) {
    std::string text = stderr_text();
    if (!text.empty()) std::fprintf(stderr, "--- coordinator stderr ---\n%s---\n", text.c_str());
  }
}

// When no process could be started, the reason goes to start_error_, which stderr_text then
// returns in place of the child's output. After a failed wait the child is left as it is, until
// the next start or the destructor stops it.
bool CoordinatorProcess::start(const Options& options) {
  stop();
  start_error_.clear();
  std::string binary = CoordinatorBinary();
  if (binary.empty()) {
    start_error_ = "no coordinator binary configured\n";
    return false;
  }
  auto listen = options.env.find("LISTEN_ADDR");
  port_ = listen != options.env.end() ? PortOf(listen->second) : 0;

  ChildProcess::Options o;
  o.argv = {binary};
  o.env = options.env;
  o.unset = options.unset;
  o.stdin_null = false;
  o.err = ChildProcess::Output::kCapture;
  if (!process_.start(o, &start_error_)) {
    start_error_ += "\n";
    return false;
  }

  if (!options.wait_listening) return true;
  // Taken before the wait for the log line, so that both waits share one start_timeout.
  auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  if (!wait_for_stderr("VORN coordinator listening on", options.start_timeout)) return false;
  // The line comes just before the socket is bound. The port was free when
  // picked, but a test running beside this one may have taken it since: only
  // our own listening socket counts.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return false;
    if (port_ == 0 || ListensOn(pid(), port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool CoordinatorProcess::start_for(const TestDatabase& db,
                                   std::map<std::string, std::string> extra) {
  // FreePort does not reserve the port it picks, so a start that fails with "in use" in its stderr
  // is repeated with a new one, five attempts in all. Other failures return at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Options o;
    o.env["DATABASE_URL"] = db.url();
    o.env["VORN_API_TOKEN"] = kApiToken;
    o.env["VORN_ENROLLMENT_TOKEN"] = kEnrollmentToken;
    o.env["LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(FreePort());
    // Applied after the defaults, so extra can replace them. A LISTEN_ADDR given here is reused by
    // each attempt.
    for (auto& [k, v] : extra) o.env[k] = v;
    // Keeps settings from the environment of the test run out of the coordinator unless the caller
    // asked for them.
    for (const char* name : {"REDIS_ADDR", "REDIS_PASSWORD", "VORN_LEASE_SECONDS"}) {
      if (!o.env.count(name)) o.unset.push_back(name);
    }
    if (start(o)) return true;
    if (stderr_text().find("in use") == std::string::npos) return false;
  }
  return false;
}

std::string CoordinatorProcess::stderr_text() {
  return start_error_.empty() ? process_.err() : start_error_;
}

bool CoordinatorProcess::wait_for_stderr(const std::string& text,
                                         std::chrono::milliseconds timeout) {
  return process_.wait_err(text, timeout);
}

bool CoordinatorProcess::running() {
  return process_.running();
}

void CoordinatorProcess::send_signal(int sig) {
  process_.send_signal(sig);
}

int CoordinatorProcess::wait_exit(std::chrono::milliseconds timeout) {
  return process_.wait_exit(timeout);
}

int CoordinatorProcess::stop(int sig, std::chrono::milliseconds timeout) {
  return process_.stop(sig, timeout);
}

CoordinatorProcess::Options BaseOptions(const std::string& database_url) {
  CoordinatorProcess::Options o;
  o.env = {{"DATABASE_URL", database_url},
           {"VORN_API_TOKEN", CoordinatorProcess::kApiToken},
           {"VORN_ENROLLMENT_TOKEN", CoordinatorProcess::kEnrollmentToken},
           {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(FreePort())}};
  o.unset = {"REDIS_ADDR", "REDIS_PASSWORD", "VORN_LEASE_SECONDS"};
  o.wait_listening = false;
  return o;
}

// Expects exit status 1 and exactly one log line. A mismatch is recorded as a test failure, and
// the caller still gets the first message, or "" if there is none.
std::string FatalMessage(const CoordinatorProcess::Options& o) {
  CoordinatorProcess c;
  c.start(o);
  EXPECT_EQ(c.wait_exit(std::chrono::seconds(20)), 1);
  std::vector<std::string> m = LogMessages(c.stderr_text());
  EXPECT_EQ(m.size(), 1u) << c.stderr_text();
  return m.empty() ? std::string() : m[0];
}

}  // namespace vorn::test
