// The outcome of an operation of the coordinator's database and Redis layers:
// ok, or an error with a message and, for errors a database server reported,
// its SQLSTATE. Errors are values: nothing in those layers throws. A plain
// value, copyable; not synchronised.
//
//   Status s = pool->ping();
//   if (!s.ok()) logFatal(s.message());
#ifndef VORN_COORDINATOR_STATUS_H_
#define VORN_COORDINATOR_STATUS_H_

#include <string>
#include <utility>

namespace vorn {

class Status {
 public:
  Status() = default;  // ok
  static Status Ok() { return Status(); }
  // An error: `message` says what failed (no trailing newline); `sqlstate` is
  // the server's five-character code, empty when the error did not come from
  // a database server (a broken connection, a time-out, a Redis reply).
  static Status Error(std::string message, std::string sqlstate = {}) {
    Status s;
    s.error_ = true;
    s.message_ = std::move(message);
    s.sqlstate_ = std::move(sqlstate);
    return s;
  }

  bool ok() const { return !error_; }
  // Empty when ok.
  const std::string& message() const { return message_; }
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  bool error_ = false;
  std::string message_;
  std::string sqlstate_;
};

}  // namespace vorn

#endif  // VORN_COORDINATOR_STATUS_H_
