// A TCP relay from a free port of 127.0.0.1 to 127.0.0.1:`target_port` that
// counts its clients' turns: the times a client speaks after its peer has
// answered (or for the first time). In a request–reply protocol one turn is
// one round trip, however many writes or segments it takes, so a test can
// count a client's database round trips without the kernel's socket
// statistics. Thread-safe.
#ifndef VORN_TESTS_SUPPORT_TURN_COUNTING_RELAY_H_
#define VORN_TESTS_SUPPORT_TURN_COUNTING_RELAY_H_

#include <atomic>
#include <thread>

namespace vorn::test {

class TurnCountingRelay {
 public:
  explicit TurnCountingRelay(int target_port);
  ~TurnCountingRelay();  // closes the listener and every relayed connection
  TurnCountingRelay(const TurnCountingRelay&) = delete;
  TurnCountingRelay& operator=(const TurnCountingRelay&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Client turns so far, over every connection relayed.
  long long turns() const { return turns_.load(); }

 private:
  void relay_loop();
  int fd_ = -1;
  int port_ = 0;
  int target_port_;
  int wake_[2] = {-1, -1};  // written by the destructor to end relay_loop
  std::atomic<long long> turns_{0};
  std::thread thread_;
};

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_TURN_COUNTING_RELAY_H_
