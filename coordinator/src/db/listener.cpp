/*
 * Receives PostgreSQL notifications over one dedicated connection: opening it issues LISTEN, and
 * each wait first empties what has already arrived, then polls the socket once and reads again.
 */
#include "db/listener.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace vorn::db {

namespace {

Status connectionError(PGconn* conn) {
  std::string text = PQerrorMessage(conn);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return Status::Unavailable(text.empty() ? "connection lost" : text);
}

}  // namespace

std::unique_ptr<Listener> Listener::Open(const std::string& conninfo, const std::string& channel,
                                         std::chrono::seconds connect, Status* status) {
  Limits limits;
  limits.connect = connect;
  limits.reply = std::chrono::milliseconds(5000);
  std::unique_ptr<Connection> conn = Connection::Open(conninfo, limits, status);
  if (!conn) return nullptr;
  Result r = conn->exec_script("LISTEN " + channel);
  if (!r.ok()) {
    *status = r.status();
    return nullptr;
  }
  *status = Status::Ok();
  return std::unique_ptr<Listener>(new Listener(std::move(conn)));
}

// Never blocks. The connection is checked after the queue is emptied, so payloads can be appended
// even when an error is returned.
Status Listener::drain(std::vector<std::string>* payloads) {
  PGconn* c = conn_->raw();
  if (PQconsumeInput(c) == 0) return connectionError(c);
  while (PGnotify* n = PQnotifies(c)) {
    payloads->emplace_back(n->extra ? n->extra : "");
    PQfreemem(n);
  }
  if (PQstatus(c) != CONNECTION_OK) return connectionError(c);
  return Status::Ok();
}

Status Listener::wait(std::chrono::milliseconds timeout, std::vector<std::string>* payloads) {
  PGconn* c = conn_->raw();
  // Notifications already read along with an earlier reply come first.
  const size_t before = payloads->size();
  // poll sees only bytes still in the socket, so payloads just drained are returned at once
  // instead of being held for up to the whole timeout.
  if (Status s = drain(payloads); !s.ok() || payloads->size() > before) return s;
  pollfd p{PQsocket(c), POLLIN, 0};
  if (p.fd < 0) return Status::Unavailable("connection lost");
  int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n < 0) {
    // A signal ends the wait early and looks like a time-out.
    if (errno == EINTR) return Status::Ok();
    return Status::Error(std::string("poll: ") + std::strerror(errno));
  }
  if (n == 0) return Status::Ok();
  // Readable bytes need not be a notification, so Ok with nothing appended is possible here too.
  return drain(payloads);
}

}  // namespace vorn::db
