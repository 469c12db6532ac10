// One client with many connections to 127.0.0.1:port, as an attacker of the
// front door would run them: each sends `request`, and sends it again on
// every reply when `again` (a long-poll claim re-issued on its 204), or keeps
// the connection idle after the first reply otherwise. A connection the
// server closes is opened again at once and its request sent again. Runs on
// a thread of its own from construction to destruction.
#ifndef VORN_TESTS_SUPPORT_CROWD_H_
#define VORN_TESTS_SUPPORT_CROWD_H_

#include <atomic>
#include <string>
#include <thread>

namespace vorn::test {

class Crowd {
 public:
  Crowd(int port, int connections, std::string request, bool again);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Whole replies received so far, and those of them with status 503.
  long replies() const { return replies_.load(); }
  long refused() const { return refused_.load(); }
  // Connections the server closed (and that were opened again).
  long closed() const { return closed_.load(); }
  // False when a connection could not be opened (descriptors, ports).
  bool ok() const { return ok_.load(); }

 private:
  void run(int port, int connections);

  const std::string request_;
  const bool again_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ok_{true};
  std::atomic<long> replies_{0};
  std::atomic<long> refused_{0};
  std::atomic<long> closed_{0};
  std::thread thread_;
};

// Raises this process's soft limit of open descriptors to at least `n`
// (never above the hard limit); false when the hard limit is lower.
bool RaiseDescriptorLimit(long n);

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_CROWD_H_
