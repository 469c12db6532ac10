// A connection that only listens: LISTEN on one channel, then hands out the
// payloads of the notifications that arrive. Not thread-safe: one thread
// (the coordinator's queue listener) owns it.
#ifndef VORN_COORDINATOR_DB_LISTENER_H_
#define VORN_COORDINATOR_DB_LISTENER_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.h"

namespace vorn::db {

class Listener {
 public:
  // Connects with `conninfo` (within `connect`) and listens on `channel`, a
  // plain identifier. Null with *status set on failure.
  static std::unique_ptr<Listener> Open(const std::string& conninfo, const std::string& channel,
                                        std::chrono::seconds connect, Status* status);

  // Waits up to `timeout` for notifications and appends their payloads to
  // *payloads (nothing on a time-out). An error means the connection is
  // lost: open a new one.
  Status wait(std::chrono::milliseconds timeout, std::vector<std::string>* payloads);

 private:
  explicit Listener(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
  Status drain(std::vector<std::string>* payloads);
  std::unique_ptr<Connection> conn_;
};

}  // namespace vorn::db

#endif  // VORN_COORDINATOR_DB_LISTENER_H_
