// Loopback ports for tests and benchmarks.
#ifndef VORN_TESTS_SUPPORT_NET_H_
#define VORN_TESTS_SUPPORT_NET_H_

namespace vorn::test {

// A free TCP port on 127.0.0.1 (bound and released; tiny race accepted).
int FreePort();

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool CanConnect(int port);

// A listening TCP socket on a free port of 127.0.0.1, its port in *port;
// -1 on failure.
int ListenOnLoopback(int* port);

// A socket connected to 127.0.0.1:port; -1 on failure.
int ConnectToLoopback(int port);

}  // namespace vorn::test

#endif  // VORN_TESTS_SUPPORT_NET_H_
