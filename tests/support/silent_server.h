// A TCP listener on a free port of 127.0.0.1 that accepts every connection
// and never answers or closes it: a hung server. Thread-safe.
#ifndef VORN_TESTS_SUPPORT_SILENT_SERVER_H_
#define VORN_TESTS_SUPPORT_SILENT_SERVER_H_

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::test {

class SilentServer {
 public:
  SilentServer();
  ~SilentServer();  // closes the listener and every accepted connection
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int accepted();

 private:
  void accept_loop();
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written by the destructor to end accept_loop
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> connections_;
};

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_SILENT_SERVER_H_
