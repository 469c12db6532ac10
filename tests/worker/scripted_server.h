// A tiny HTTP/1.1 server on 127.0.0.1 for the worker's tests: it answers
// every request with a canned reply (after an optional delay), keeps
// connections open, and records what arrives and when.
//
// Thread-safe accessors; the server runs on its own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::worker::test {

class ScriptedServer {
 public:
  struct Captured {
    std::string head;  // request line and headers
    std::string body;
    std::chrono::steady_clock::time_point at;  // when it had arrived whole

    std::string request_line() const { return head.substr(0, head.find("\r\n")); }
  };
  // Chooses the reply for a request; the default answers every one alike.
  // An empty reply drops the connection without answering.
  using Replier = std::function<std::string(const Captured&)>;

  explicit ScriptedServer(std::string reply,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  explicit ScriptedServer(Replier replier);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // A reply with kSplit in it is sent in two parts, with `between` called
  // after the first (to send a reply's head, then its body later).
  static constexpr const char* kSplit = "\x01split\x01";
  void between_parts(std::function<void()> between) { between_ = std::move(between); }

  std::string url(const std::string& path = "") const;
  int connections() const { return connections_; }
  std::vector<Captured> requests();

 private:
  void serve();
  void session(int fd);

  Replier replier_;
  std::function<void()> between_;
  std::chrono::milliseconds delay_{0};
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Captured> requests_;
  std::mutex sessions_mu_;
  std::vector<int> session_fds_;
  std::vector<std::thread> sessions_;
};

inline const std::string kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";

}  // namespace vorn::worker::test
