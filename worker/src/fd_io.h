// Whole writes to a file descriptor, for the identity file and a child's
// standard input alike.
//
// Thread-safe; the caller owns the descriptor.
#pragma once

#include <string_view>

namespace vorn::worker {

// Writes all of `data` to `fd`, retrying interrupted and short writes.
// Returns 0 on success, else the errno of the failed write.
int write_all(int fd, std::string_view data);

}  // namespace vorn::worker
