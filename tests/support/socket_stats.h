// The data segments a process has sent on its TCP connections, from the
// kernel's socket statistics: a count of a client's round trips.
#ifndef VORN_TESTS_SUPPORT_SOCKET_STATS_H_
#define VORN_TESTS_SUPPORT_SOCKET_STATS_H_

#include <sys/types.h>

namespace vorn::test {

// Data segments that `pid` has sent so far on its open TCP connections to
// `port` of this machine; -1 when they cannot be read. A client that flushes
// each request (or pipeline) once, and whose requests fit one segment, sends
// one per round trip.
long long SegmentsSentTo(pid_t pid, int port);

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_SOCKET_STATS_H_
