// The outcome of an operation of the coordinator's database and Redis layers:
// ok, or an error with a code, a message and, for errors a database server
// reported, its SQLSTATE. Callers decide by the code's predicates; the
// message and the SQLSTATE are for the log. Errors are values: nothing in
// those layers throws. A plain value, copyable; not synchronised.
//
//   Status s = pool->ping();
//   if (!s.ok()) logFatal(s.message());
//   if (r.status().IsForeignKeyViolation()) ...  // 400, not 500
#ifndef VORN_COORDINATOR_STATUS_H_
#define VORN_COORDINATOR_STATUS_H_

#include <string>
#include <string_view>
#include <utility>

namespace vorn {

class Status {
 public:
  enum class Code {
    kOk,
    // A failure none of the codes below names.
    kError,
    // A statement of a pipeline that never ran because an earlier one failed.
    kNotRun,
    // A deadline passed: the server's lock_timeout (SQLSTATE 55P03) or
    // statement_timeout (57014), the wait for a reply, for a free pooled
    // connection or for a Redis answer.
    kTimedOut,
    // No working connection: it could not be opened, or it was lost
    // (SQLSTATE class 08, or 57P01-57P03 from a server shutting down or
    // starting up). Redis calls refused during the back-off after a failure
    // count here too.
    kUnavailable,
    // The row refers to one that does not exist (SQLSTATE 23503).
    kForeignKeyViolation,
  };

  Status() = default;  // ok
  static Status Ok() { return Status(); }
  // `message` says what failed (no trailing newline).
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }
  static Status NotRun(std::string message) { return Status(Code::kNotRun, std::move(message)); }
  static Status TimedOut(std::string message) {
    return Status(Code::kTimedOut, std::move(message));
  }
  static Status Unavailable(std::string message) {
    return Status(Code::kUnavailable, std::move(message));
  }
  // An error a database server reported (or one the client reports the way
  // the server would): the code follows `sqlstate`, the server's
  // five-character code; codes not named above are kError.
  static Status FromSqlstate(std::string message, std::string sqlstate) {
    Status s(CodeOf(sqlstate), std::move(message));
    s.sqlstate_ = std::move(sqlstate);
    return s;
  }

  bool ok() const { return code_ == Code::kOk; }
  bool IsNotRun() const { return code_ == Code::kNotRun; }
  bool IsTimedOut() const { return code_ == Code::kTimedOut; }
  bool IsUnavailable() const { return code_ == Code::kUnavailable; }
  bool IsForeignKeyViolation() const { return code_ == Code::kForeignKeyViolation; }
  Code code() const { return code_; }

  // For the log. Empty when ok.
  const std::string& message() const { return message_; }
  // Empty unless the error came with a SQLSTATE.
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  static Code CodeOf(std::string_view sqlstate) {
    if (sqlstate == "55P03" || sqlstate == "57014") return Code::kTimedOut;
    if (sqlstate == "23503") return Code::kForeignKeyViolation;
    if (sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" ||
        sqlstate == "57P03") {
      return Code::kUnavailable;
    }
    return Code::kError;
  }

  Code code_ = Code::kOk;
  std::string message_;
  std::string sqlstate_;
};

}  // namespace vorn

#endif  // VORN_COORDINATOR_STATUS_H_
