/*
 * Answers HTTP on a loopback port and relays what it receives to the coordinator, splitting a
 * batch of tasks into single submissions. One thread accepts a connection, serves it and closes it
 * before taking the next, so requests are handled strictly in turn. Each connection carries one
 * request and one reply.
 */
#include "batch_stand_in.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/http_client.h"
#include "support/net.h"
#include "vorn/json.h"
#include "vorn/json_writer.h"

namespace vorn::test {
namespace {

// Reads up to the blank line, then until the body has Content-Length bytes. The first loop may
// already have read part of the body, which is kept. Returns false if the peer closes or a read
// fails before that.
bool ReadRequest(int fd, std::string* head, std::string* body) {
  std::string data;
  char buf[65536];
  size_t end = std::string::npos;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  *head = data.substr(0, end);
  *body = data.substr(end + 4);
  size_t length = 0;
  for (size_t at = 0; (at = head->find('\n', at)) != std::string::npos; ++at) {
    // The name and colon take 15 characters after the newline, so the number starts at `at + 16`;
    // stoul skips the blank before it.
    if (head->compare(at + 1, 15, "Content-Length:") == 0 ||
        head->compare(at + 1, 15, "content-length:") == 0) {
      length = std::stoul(head->substr(at + 16));
    }
  }
  while (body->size() < length) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    body->append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Matches the name case-sensitively and returns the first hit, or an empty string if there is
// none. The last header has no '\r' left in `head`; find then gives npos and the whole rest is
// kept.
std::string Header(const std::string& head, const std::string& name) {
  for (size_t at = 0; (at = head.find('\n', at)) != std::string::npos; ++at) {
    if (head.compare(at + 1, name.size() + 1, name + ":") == 0) {
      std::string v = head.substr(at + name.size() + 2);
      v = v.substr(0, v.find('\r'));
      return v.substr(v.find_first_not_of(' '));
    }
  }
  return {};
}

}  // namespace

BatchStandIn::BatchStandIn(int coordinator_port) : coordinator_port_(coordinator_port) {
  listener_ = ListenOnLoopback(&port_);
  thread_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;  // shut down
      serve(fd);
      ::close(fd);
    }
  });
}

// The shutdown makes the blocked accept fail, which ends the thread. The descriptor is closed only
// after the join, so accept never runs on a number that has been reused.
BatchStandIn::~BatchStandIn() {
  ::shutdown(listener_, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

void BatchStandIn::serve(int fd) {
  std::string head, body;
  if (!ReadRequest(fd, &head, &body)) return;
  const std::string line = head.substr(0, head.find('\r'));
  const std::string method = line.substr(0, line.find(' '));
  // For "GET /v1/tasks HTTP/1.1" the method has 3 characters and the last space is at 13, so this
  // takes 13 - 3 - 1 = 9 characters from position 4.
  const std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
  const HttpHeaders auth = {{"Authorization", Header(head, "Authorization")}};
  const HttpClient api(coordinator_port_);
  int status = 0;
  std::string reply;
  json::Document doc;
  // A batch body that does not parse takes the else branch and reaches the coordinator as it came.
  if (method == "POST" && target == "/v1/tasks/batch" && doc.Parse(body).ok()) {
    status = 200;
    reply = "{\"results\":[";
    int i = 0;
    for (json::Value task : doc.root().find("tasks")->elements()) {
      HttpResponse r = api.request("POST", "/v1/tasks", std::string(task.raw()), auth);
      reply += (i > 0 ? "," : "") + std::string("{\"index\":") + std::to_string(i) +
               ",\"status\":" + std::to_string(r.status);
      json::Document answer;
      answer.Parse(r.body);
      // Raw JSON is copied with its quotes, so nothing needs escaping again. A refused item does
      // not change the batch's own status of 200.
      if (r.status == 200 || r.status == 201) {
        reply += ",\"task_id\":" + std::string(answer.root().find("task_id")->raw()) + "}";
      } else {
        reply += ",\"error\":" + std::string(answer.root().find("error")->raw()) +
                 ",\"detail\":\"(stand-in)\"}";
      }
      ++i;
    }
    reply += "]}";
  } else {
    HttpResponse r = api.request(method, target, body, auth);
    status = r.status;
    reply = r.body;
  }
  const std::string out =
      "HTTP/1.1 " + std::to_string(status) +
      " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.size()) +
      "\r\nConnection: close\r\n\r\n" + reply;
  // write may accept only part of the reply, so the loop resumes after the bytes already sent.
  for (size_t at = 0; at < out.size();) {
    const ssize_t n = ::write(fd, out.data() + at, out.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

}  // namespace vorn::test
