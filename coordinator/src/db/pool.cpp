#include "db/pool.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <thread>

namespace vorn::db {

namespace {

// Every database error carries a text, also when libpq gave none.
std::string orUnknown(std::string message) {
  if (message.empty()) message = "unknown database error";
  return message;
}

Status dbError(std::string message) {
  return Status::Error(orUnknown(std::move(message)));
}

// An error libpq reports on `conn` (may be null) without a SQLSTATE: the
// connection is lost when libpq says it is broken.
Status connectionError(std::string message, PGconn* conn) {
  if (conn == nullptr || PQstatus(conn) == CONNECTION_BAD) {
    return Status::Unavailable(orUnknown(std::move(message)));
  }
  return dbError(std::move(message));
}

Status notRun() {
  return Status::NotRun("not run: an earlier statement failed");
}

std::string trim_newlines(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Text parameters travel as C strings, so an embedded NUL would silently cut
// the value short. PostgreSQL text cannot hold NUL either: fail the statement
// the way the server would instead of storing something else.
Result refuse_nul(std::span<const Param> params) {
  for (const Param& p : params) {
    if (!p.is_null() && p.text().find('\0') != std::string::npos) {
      return Result(
          Status::FromSqlstate("invalid byte sequence for encoding \"UTF8\": 0x00", "22021"));
    }
  }
  return Result(Status::Ok());
}

using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> round_trips{0};

// Waits until the connection's socket is ready for `events` or `deadline`
// passes (no deadline: as long as it takes). False on time-out or failure.
bool waitSocket(PGconn* conn, short events, std::optional<Clock::time_point> deadline) {
  pollfd p{PQsocket(conn), events, 0};
  if (p.fd < 0) return false;
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

uint64_t roundTrips() {
  return round_trips.load(std::memory_order_relaxed);
}

bool committed(const Result& r) {
  return r.ok() && r.command_tag() == "COMMIT";
}

// ---- Result ----

void Result::Clear::operator()(PGresult* r) const {
  PQclear(r);
}

Result::Result(PGresult* res, PGconn* conn) : res_(res) {
  if (res == nullptr) {
    status_ = connectionError(trim_newlines(conn ? PQerrorMessage(conn) : "no result"), conn);
    return;
  }
  switch (PQresultStatus(res)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      status_ = Status::Ok();
      break;
    default: {
      const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
      std::string msg = trim_newlines(PQresultErrorMessage(res));
      if (msg.empty() && conn) msg = trim_newlines(PQerrorMessage(conn));
      status_ = state ? Status::FromSqlstate(orUnknown(std::move(msg)), state)
                      : connectionError(std::move(msg), conn);
    }
  }
}

int Result::rows() const {
  return res_ ? PQntuples(res_.get()) : 0;
}
int Result::columns() const {
  return res_ ? PQnfields(res_.get()) : 0;
}

bool Result::is_null(int row, int col) const {
  return PQgetisnull(res_.get(), row, col) != 0;
}

std::string_view Result::get(int row, int col) const {
  if (is_null(row, col)) return {};
  return std::string_view(PQgetvalue(res_.get(), row, col),
                          static_cast<size_t>(PQgetlength(res_.get(), row, col)));
}

std::optional<int64_t> Result::get_int(int row, int col) const {
  if (is_null(row, col)) return std::nullopt;
  std::string_view s = get(row, col);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view Result::command_tag() const {
  if (!res_) return {};
  const char* tag = PQcmdStatus(res_.get());
  return tag ? std::string_view(tag) : std::string_view();
}

int64_t Result::affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  int64_t v = 0;
  if (n == nullptr || *n == '\0') return 0;
  std::from_chars(n, n + strlen(n), v);
  return v;
}

// ---- Connection ----

std::unique_ptr<Connection> Connection::Open(const std::string& conninfo, const Limits& limits,
                                             Status* status) {
  // Keywords before "dbname" are defaults: an expanded conninfo overrides them.
  const std::string connect_timeout = std::to_string(limits.connect.count());
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {connect_timeout.c_str(), conninfo.c_str(), nullptr};
  ConnPtr conn(PQconnectdbParams(keys, values, /*expand_dbname=*/1));
  if (conn == nullptr) {
    *status = dbError("out of memory allocating a database connection");
    return nullptr;
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    *status = Status::Unavailable(orUnknown(trim_newlines(PQerrorMessage(conn.get()))));
    return nullptr;
  }
  // libpq prints server notices (such as "already exists, skipping") to
  // stderr by default, which would break the log's line format.
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  // Requests are sent and awaited without blocking, so that the reply
  // deadline also covers a server that stops reading.
  if (PQsetnonblocking(conn.get(), 1) != 0) {
    *status = dbError(trim_newlines(PQerrorMessage(conn.get())));
    return nullptr;
  }
  std::unique_ptr<Connection> c(new Connection(std::move(conn), limits));
  if (Result set = c->set_server_limits(true); !set.ok()) {
    *status = set.status();
    return nullptr;
  }
  *status = Status::Ok();
  return c;
}

Result Connection::set_server_limits(bool on) {
  auto ms = [on](std::chrono::milliseconds d) { return std::to_string(on ? d.count() : 0); };
  std::string sql;
  if (limits_.statement.count() > 0)
    sql += "SET statement_timeout = " + ms(limits_.statement) + ";";
  if (limits_.lock.count() > 0) sql += "SET lock_timeout = " + ms(limits_.lock) + ";";
  if (on && limits_.idle_in_transaction.count() > 0) {
    sql += "SET idle_in_transaction_session_timeout = " + ms(limits_.idle_in_transaction) + ";";
  }
  if (sql.empty()) return Result(Status::Ok());
  return exec_script(sql);
}

Result Connection::give_up() {
  // The request is still in flight: the connection cannot be used again.
  // Cancelling is left to the server's own statement deadline (libpq's
  // PQcancel would wait without a limit for a server that does not answer).
  abandoned_ = true;
  return Result(Status::TimedOut("timed out waiting for the database server's reply"));
}

bool Connection::flush(std::optional<Clock::time_point> deadline, Result* error) {
  round_trips.fetch_add(1, std::memory_order_relaxed);
  // What does not fit the socket's buffer at once is sent as the server reads.
  for (int f; (f = PQflush(conn_.get())) != 0;) {
    if (f < 0) {
      *error = Result(nullptr, conn_.get());
      return false;
    }
    if (!waitSocket(conn_.get(), POLLIN | POLLOUT, deadline)) {
      *error = give_up();
      return false;
    }
    if (PQconsumeInput(conn_.get()) == 0) {
      *error = Result(nullptr, conn_.get());
      return false;
    }
  }
  return true;
}

Result Connection::await_reply(int sent) {
  if (sent == 0) return Result(nullptr, conn_.get());
  std::optional<Clock::time_point> deadline;
  if (limits_.reply.count() > 0) deadline = Clock::now() + limits_.reply;
  if (Result error; !flush(deadline, &error)) return error;
  // As PQexec: the last result of the request.
  std::unique_ptr<PGresult, void (*)(PGresult*)> last(nullptr, PQclear);
  for (;;) {
    while (PQisBusy(conn_.get())) {
      if (!waitSocket(conn_.get(), POLLIN, deadline)) return give_up();
      if (PQconsumeInput(conn_.get()) == 0) return Result(nullptr, conn_.get());
    }
    PGresult* r = PQgetResult(conn_.get());
    if (r == nullptr) break;
    last.reset(r);
  }
  return Result(last.release(), conn_.get());
}

std::vector<Result> Connection::run(const Pipeline& p) {
  const size_t n = p.steps_.size();
  std::vector<Result> out(n);
  auto fail_from = [&out, n](size_t from, const Status& st) {
    for (size_t i = from; i < n; ++i) out[i] = Result(st);
  };
  if (n == 0) return out;
  if (PQenterPipelineMode(conn_.get()) != 1) {
    fail_from(0, Result(nullptr, conn_.get()).status());
    return out;
  }
  std::optional<Clock::time_point> deadline;
  if (limits_.reply.count() > 0) deadline = Clock::now() + limits_.reply;

  // Queue: per step, whether a preparation goes ahead of it. A step that
  // cannot be sent ends the queue: it fails, and the ones after it with it.
  std::vector<bool> prepares(n, false);
  size_t sent = 0;
  Status unsent;
  std::vector<const char*> values;
  for (; sent < n; ++sent) {
    const Pipeline::Step& step = p.steps_[sent];
    const Statement& stmt = *step.stmt;
    if (Result bad = refuse_nul(step.params); !bad.ok()) {
      unsent = bad.status();
      break;
    }
    values.clear();
    for (const Param& v : step.params) values.push_back(v.is_null() ? nullptr : v.text().c_str());
    int ok;
    if (stmt.name[0] == '\0') {
      ok = PQsendQueryParams(conn_.get(), stmt.sql, static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, /*resultFormat=*/0);
    } else if (seen(stmt)) {
      ok = PQsendQueryPrepared(conn_.get(), stmt.name, static_cast<int>(values.size()),
                               values.data(), nullptr, nullptr, /*resultFormat=*/0);
    } else {
      auto it = prepared_.find(stmt.name);
      if (it != prepared_.end() && it->second != stmt.sql) {
        unsent = dbError(std::string("statement name used for two texts: ") + stmt.name);
        break;
      }
      if (it != prepared_.end()) seen_.push_back(stmt);
      if (it == prepared_.end()) {
        // Two steps of one pipeline may share a statement: prepare it once.
        bool queued = false;
        for (size_t k = 0; k < sent && !queued; ++k) {
          queued = prepares[k] && std::strcmp(p.steps_[k].stmt->name, stmt.name) == 0;
        }
        if (!queued) {
          if (PQsendPrepare(conn_.get(), stmt.name, stmt.sql, 0, nullptr) != 1) {
            unsent = Result(nullptr, conn_.get()).status();
            break;
          }
          prepares[sent] = true;
        }
      }
      ok = PQsendQueryPrepared(conn_.get(), stmt.name, static_cast<int>(values.size()),
                               values.data(), nullptr, nullptr, /*resultFormat=*/0);
    }
    if (ok != 1) {
      unsent = Result(nullptr, conn_.get()).status();
      break;
    }
  }
  if (sent < n) {
    out[sent] = Result(unsent);
    fail_from(sent + 1, notRun());
    if (sent == 0) {
      if (PQexitPipelineMode(conn_.get()) != 1) abandoned_ = true;
      return out;
    }
  }

  std::optional<Status> lost;  // why replies are missing
  if (PQpipelineSync(conn_.get()) != 1) {
    fail_from(0, Result(nullptr, conn_.get()).status());
    abandoned_ = true;  // the pipeline's state is unknown
    return out;
  }
  if (Result error; !flush(deadline, &error)) {
    fail_from(0, error.status());
    return out;
  }
  // One wait for the replies; each arrives as results up to a null, and the
  // synchronisation point closes them.
  auto next = [&](PGresult** r) {
    while (PQisBusy(conn_.get())) {
      if (!waitSocket(conn_.get(), POLLIN, deadline)) {
        lost = give_up().status();
        return false;
      }
      if (PQconsumeInput(conn_.get()) == 0) {
        lost = Result(nullptr, conn_.get()).status();
        return false;
      }
    }
    *r = PQgetResult(conn_.get());
    return true;
  };
  // The results of one request (as PQexec: the last one counts).
  auto read_one = [&](Result* into) {
    std::unique_ptr<PGresult, void (*)(PGresult*)> last(nullptr, PQclear);
    for (PGresult* r;;) {
      if (!next(&r)) return false;
      if (r == nullptr) break;
      last.reset(r);
    }
    if (last && PQresultStatus(last.get()) == PGRES_PIPELINE_ABORTED) {
      *into = Result(notRun());
    } else {
      *into = Result(last.release(), conn_.get());
    }
    return true;
  };
  size_t received = 0;
  bool broken = false;
  for (size_t i = 0; i < sent && !broken; ++i) {
    if (prepares[i]) {
      Result prep;
      if (!read_one(&prep)) {
        broken = true;
        break;
      }
      if (prep.ok()) {
        remember(*p.steps_[i].stmt);
      } else if (!prep.status().IsNotRun()) {
        // The statement itself was then skipped: its preparation's error is its own.
        Result skipped;
        if (!read_one(&skipped)) {
          broken = true;
          break;
        }
        out[i] = std::move(prep);
        received = i + 1;
        continue;
      }
    }
    if (!read_one(&out[i])) broken = true;
    if (!broken) received = i + 1;
  }
  PGresult* sync = nullptr;
  if (!broken && next(&sync) && sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC) {
    PQclear(sync);
    if (PQexitPipelineMode(conn_.get()) == 1) return out;
  } else if (sync != nullptr) {
    PQclear(sync);
  }
  // Replies missing or out of order: the connection is given up.
  abandoned_ = true;
  fail_from(std::min(received, sent),
            lost.value_or(dbError("database replies out of step with the requests")));
  return out;
}

void Connection::Finish::operator()(PGconn* c) const {
  PQfinish(c);
}

bool Connection::still_open() {
  if (!healthy()) return false;
  // The usual case, an idle connection with nothing to read, costs one
  // peek. On a connection the server has closed (restart, terminated
  // backend, idle timeout) there is a goodbye message or EOF to take in.
  char byte;
  if (::recv(PQsocket(conn_.get()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
      (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return true;
  }
  // libpq only reads what is already there (its socket does not block); a
  // goodbye message and the EOF behind it may take two reads.
  for (int i = 0; i < 2 && healthy(); ++i) {
    if (PQconsumeInput(conn_.get()) == 0) return false;
  }
  return healthy();
}

bool Connection::healthy() const {
  return !abandoned_ && PQstatus(conn_.get()) == CONNECTION_OK;
}

bool Connection::idle() const {
  return PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
}

bool Connection::seen(const Statement& stmt) const {
  for (const Statement& s : seen_) {
    if (s.name == stmt.name && s.sql == stmt.sql) return true;
  }
  return false;
}

void Connection::remember(const Statement& stmt) {
  prepared_.emplace(stmt.name, stmt.sql);
  if (!seen(stmt)) seen_.push_back(stmt);
}

Result Connection::exec(const Statement& stmt, std::span<const Param> params) {
  if (!seen(stmt)) {
    auto it = prepared_.find(stmt.name);
    if (it != prepared_.end() && it->second != stmt.sql) {
      return Result(dbError(std::string("statement name used for two texts: ") + stmt.name));
    }
    if (it == prepared_.end()) {
      Result prep = await_reply(PQsendPrepare(conn_.get(), stmt.name, stmt.sql, 0, nullptr));
      if (!prep.ok()) return prep;
    }
    // Known by its name and text, perhaps from another constant: this one
    // is remembered too.
    remember(stmt);
  }
  if (Result bad = refuse_nul(params); !bad.ok()) return bad;
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p.is_null() ? nullptr : p.text().c_str());
  return await_reply(PQsendQueryPrepared(conn_.get(), stmt.name, static_cast<int>(values.size()),
                                         values.data(), nullptr, nullptr, /*resultFormat=*/0));
}

Result Connection::exec_sql(const std::string& sql, std::span<const Param> params) {
  if (Result bad = refuse_nul(params); !bad.ok()) return bad;
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p.is_null() ? nullptr : p.text().c_str());
  return await_reply(PQsendQueryParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()),
                                       nullptr, values.data(), nullptr, nullptr,
                                       /*resultFormat=*/0));
}

Result Connection::exec_script(const std::string& sql) {
  return await_reply(PQsendQuery(conn_.get(), sql.c_str()));
}

Result Connection::exec_script_unbounded(const std::string& sql) {
  if (Result lift = set_server_limits(false); !lift.ok()) return lift;
  const std::chrono::milliseconds reply = limits_.reply;
  limits_.reply = std::chrono::milliseconds(0);
  Result r = exec_script(sql);
  limits_.reply = reply;
  // Never hand out a pooled connection without its deadlines.
  if (healthy() && !set_server_limits(true).ok()) abandoned_ = true;
  return r;
}

// ---- PooledConnection ----

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(other.pool_), conn_(std::move(other.conn_)), status_(std::move(other.status_)) {
  other.pool_ = nullptr;
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    status_ = std::move(other.status_);
    other.pool_ = nullptr;
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  release();
}

void PooledConnection::release() {
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

// ---- Transaction ----

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    rollback();
    conn_ = std::move(other.conn_);
    status_ = std::move(other.status_);
    open_ = other.open_;
    other.open_ = false;
  }
  return *this;
}

Transaction::~Transaction() {
  rollback();
}

Result Transaction::exec(const Statement& stmt, std::span<const Param> params) {
  if (!conn_.ok() || !open_) return Result(dbError("transaction is not open"));
  return conn_->exec(stmt, params);
}

Status Transaction::commit() {
  if (!conn_.ok() || !open_) return dbError("transaction is not open");
  open_ = false;
  Result r = conn_->exec_script("COMMIT");
  Status st = r.status();
  // COMMIT of a transaction that already failed is answered with a ROLLBACK tag.
  if (st.ok() && r.command_tag() != "COMMIT") {
    st = dbError("transaction was rolled back instead of committed");
  }
  conn_ = PooledConnection();
  return st;
}

void Transaction::rollback() {
  if (conn_.ok() && open_) {
    open_ = false;
    conn_->exec_script("ROLLBACK");
  }
  conn_ = PooledConnection();
}

// ---- Pool ----

std::unique_ptr<Pool> Pool::Create(const std::string& conninfo, Options options,
                                   std::string* error) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts == nullptr) {
    *error = err ? trim_newlines(err) : "out of memory parsing the connection string";
    if (err) PQfreemem(err);
    return nullptr;
  }
  PQconninfoFree(opts);
  return std::unique_ptr<Pool>(new Pool(conninfo, options));
}

Pool::Pool(std::string conninfo, Options options)
    : conninfo_(std::move(conninfo)),
      max_(options.max_connections > 0
               ? options.max_connections
               : std::max(4, static_cast<int>(std::thread::hardware_concurrency()))),
      acquire_timeout_(options.acquire_timeout),
      limits_(options.limits) {}

Pool::~Pool() {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.clear();
}

int Pool::open_connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

PooledConnection Pool::acquire(WaitingSince waiting_since) {
  const auto now = Clock::now();
  const auto deadline = std::min(now, waiting_since.value_or(now)) + acquire_timeout_;
  if (now >= deadline)
    return PooledConnection(Status::TimedOut("timed out waiting for a database connection"));
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    std::unique_ptr<Connection> conn;
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else if (open_ < max_) {
      ++open_;  // reserve the slot while connecting without the lock
      lock.unlock();
      return open_reserved();
    } else {
      // In line behind the callers already waiting: a connection given back
      // goes to the first of them, so every wake-up finds one.
      Waiter w;
      waiters_.push_back(&w);
      waits_.fetch_add(1, std::memory_order_relaxed);
      waiting_.fetch_add(1, std::memory_order_relaxed);
      while (!w.served) {
        if (w.cv.wait_until(lock, deadline) == std::cv_status::timeout && !w.served) {
          std::erase(waiters_, &w);
          waiting_.fetch_sub(1, std::memory_order_relaxed);
          return PooledConnection(Status::TimedOut("timed out waiting for a database connection"));
        }
      }
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      if (!w.conn) {
        // A connection was closed instead of given back: its slot is ours.
        lock.unlock();
        return open_reserved();
      }
      conn = std::move(w.conn);
    }
    lock.unlock();
    if (conn->still_open()) {
      in_use_.fetch_add(1, std::memory_order_relaxed);
      return PooledConnection(this, std::move(conn));
    }
    // The server closed it while idle; try the next or open a replacement.
    conn.reset();
    lock.lock();
    --open_;
  }
}

PooledConnection Pool::open_reserved() {
  Status st;
  std::unique_ptr<Connection> conn = Connection::Open(conninfo_, limits_, &st);
  if (!conn) {
    pass_on(nullptr);
    return PooledConnection(st);
  }
  in_use_.fetch_add(1, std::memory_order_relaxed);
  return PooledConnection(this, std::move(conn));
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  in_use_.fetch_sub(1, std::memory_order_relaxed);
  if (conn->healthy() && !conn->idle()) conn->exec_script("ROLLBACK");
  if (!conn->healthy() || !conn->idle()) conn.reset();  // close outside the lock
  pass_on(std::move(conn));
}

void Pool::pass_on(std::unique_ptr<Connection> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!waiters_.empty()) {
    // Notified under the lock: the waiter's stack frame lives until it has
    // seen `served`.
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = std::move(conn);  // none: the slot is handed over
    w->served = true;
    w->cv.notify_one();
    return;
  }
  if (conn) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
}

Status Pool::ping() {
  PooledConnection conn = acquire();
  if (!conn.ok()) return conn.status();
  return conn->exec_script("").status();
}

Status Pool::exec_script(const std::string& sql) {
  PooledConnection conn = acquire();
  if (!conn.ok()) return conn.status();
  return conn->exec_script_unbounded(sql).status();
}

Result Pool::exec(const Statement& stmt, std::span<const Param> params,
                  WaitingSince waiting_since) {
  PooledConnection conn = acquire(waiting_since);
  if (!conn.ok()) return Result(conn.status());
  return conn->exec(stmt, params);
}

Transaction Pool::begin(WaitingSince waiting_since) {
  PooledConnection conn = acquire(waiting_since);
  if (!conn.ok()) {
    Status st = conn.status();
    return Transaction(PooledConnection(), st);
  }
  Result r = conn->exec_script("BEGIN");
  if (!r.ok()) return Transaction(PooledConnection(), r.status());
  Transaction tx(std::move(conn), Status::Ok());
  tx.open_ = true;
  return tx;
}

}  // namespace vorn::db
