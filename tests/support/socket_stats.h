// The data segments a process has sent on its TCP connections, from the
// kernel's socket statistics: a count of a client's round trips.
#ifndef VORN_TESTS_SUPPORT_SOCKET_STATS_H_
#define VORN_TESTS_SUPPORT_SOCKET_STATS_H_

#include <sys/types.h>

#include <map>
#include <optional>

namespace vorn::test {

// Data segments sent so far, by socket inode.
using SegmentCounts = std::map<unsigned long, long long>;

// Data segments that `pid` has sent so far on each of its open TCP
// connections to `port` of this machine; nullopt when they cannot be read.
// A client that flushes each request (or pipeline) once, and whose requests
// fit one segment, sends one per round trip.
std::optional<SegmentCounts> SegmentsSentTo(pid_t pid, int port);

// Segments sent between two readings. A connection opened in between counts
// whole; one closed in between counts nothing (its last figures are gone).
long long SegmentsSentBetween(const SegmentCounts& before, const SegmentCounts& after);

// Whether `pid` itself holds a socket listening on TCP `port`. Unlike a
// connection attempt, this cannot be answered by another process that
// happens to have the port.
bool ListensOn(pid_t pid, int port);

// Whether `pid` still holds its end of the TCP connection from local
// `peer_port` to its `port`; false once it has closed it.
bool HoldsConnectionFrom(pid_t pid, int port, int peer_port);

// Bytes that have come in on this machine's established TCP connections to
// the local `port` and that no process has read yet; nullopt when the
// kernel's table cannot be read. Zero tells that a server in this process
// has taken in everything a client sent it.
std::optional<long long> UnreadBytesAt(int port);

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_SOCKET_STATS_H_
