// Error values of the worker: a message and, optionally, the chain of causes
// that led to it (outermost first).
//
// Thread-compatible plain values.
#pragma once

#include <cerrno>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::worker {

struct Error {
  std::string message;
  std::vector<std::string> causes;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::vector<std::string> why)
      : message(std::move(msg)), causes(std::move(why)) {}

  // This error wrapped under a new top-level message; the old message becomes
  // the first cause.
  Error wrapped(std::string outer) const;
};

// The text of an operating-system error number, e.g. "Broken pipe (os error 32)".
std::string os_error_text(int err);

// An Error holding only os_error_text(err).
inline Error os_error(int err) {
  return Error(os_error_text(err));
}

// The text main prints for an error that ends the program: "Error: " and the
// message; with causes, a blank line, "Caused by:" and the causes indented by
// four spaces, numbered "0: ", "1: " ... when there is more than one. Ends
// with a line feed.
std::string format_fatal(const Error& error);

// Either a value or an Error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success without a value, or an Error.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit by design

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool ok_ = true;
};

}  // namespace vorn::worker
