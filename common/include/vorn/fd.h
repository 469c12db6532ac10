// File descriptors: an owner that closes once, and whole writes.
//
// Thread-compatible; an Fd is owned by one thread at a time.
#pragma once

#include <string_view>
#include <utility>

namespace vorn {

// Owns a file descriptor and closes it on destruction; -1 owns nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

  // Closes the owned descriptor, if any, and takes `fd` instead.
  void reset(int fd = -1);

  // Closes the owned descriptor now; 0, or the errno of close (the
  // descriptor is gone either way).
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, retrying interrupted and short writes.
// Returns 0 on success, else the errno of the failed write.
int write_all(int fd, std::string_view data);

}  // namespace vorn
