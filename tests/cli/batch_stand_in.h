// A stand-in for POST /v1/tasks/batch in front of a coordinator that lacks
// it, for these tests only: each item of a batch goes to POST /v1/tasks and
// its answer comes back in the batch's result shape (a refusal's detail is
// "(stand-in)"); every other request passes through unchanged. Used only
// when the coordinator under test answers the batch route with 404 or 405.
#ifndef VORN_TESTS_CLI_BATCH_STAND_IN_H_
#define VORN_TESTS_CLI_BATCH_STAND_IN_H_

#include <atomic>
#include <string>
#include <thread>

namespace vorn::test {

class BatchStandIn {
 public:
  explicit BatchStandIn(int coordinator_port);
  ~BatchStandIn();
  BatchStandIn(const BatchStandIn&) = delete;
  BatchStandIn& operator=(const BatchStandIn&) = delete;

  int port() const { return port_; }

 private:
  void serve(int fd);

  int coordinator_port_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vorn::test

#endif  // VORN_TESTS_CLI_BATCH_STAND_IN_H_
