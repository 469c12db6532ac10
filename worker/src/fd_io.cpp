/*
 * Loops over write until the view is empty, so a short write resumes right after the bytes already
 * taken.
 */
#include "fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace vorn::worker {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace vorn::worker
