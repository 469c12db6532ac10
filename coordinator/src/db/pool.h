// A small RAII layer over libpq: results, connections, transactions and a
// bounded, lazily filled connection pool with per-connection prepared
// statements. Pooled work runs under deadlines (kPooledLimits below), so a
// stalled database fails its callers instead of holding them.
//
// Errors are values: every operation returns a Status, or a Result/PooledConnection/
// Transaction that carries one. Nothing here throws (except std::bad_alloc).
// Database error texts are for the log only; handlers answer with their own
// fixed messages.
//
// Typical use in a handler:
//
//   constexpr db::Statement kHeartbeat{
//       "heartbeat", "UPDATE workers SET status = 'online' WHERE id = $1::uuid"};
//   db::Result r = srv.db->exec(kHeartbeat, {worker_id});
//   if (!r.ok() || r.affected() != 1) ...
//
//   db::Transaction tx = srv.db->begin();
//   if (!tx.ok()) ...                      // 500 "database error"
//   db::Result r = tx.exec(kInsertTask, {kind, device, ...});
//   if (r.status().IsForeignKeyViolation()) ...
//   if (!tx.commit().ok()) ...             // otherwise rolled back on scope exit
//
// Statements that do not need each other's results go in one pipeline: one
// flush and one wait, each statement with its own result.
//
//   db::PooledConnection conn = srv.db->acquire();
//   db::Pipeline p;
//   p.add(db::kBegin);
//   size_t ins = p.add(kInsertTask, id, kind, ...);
//   size_t ev = p.add(kInsertCreatedEvent, id);
//   size_t commit = p.add(db::kCommit);
//   std::vector<db::Result> r = conn->run(p);
//   if (!r[ins].ok()) ...                  // the first failing step answers;
//                                          // the ones after it IsNotRun()
#ifndef VORN_COORDINATOR_DB_POOL_H_
#define VORN_COORDINATOR_DB_POOL_H_

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "status.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace vorn::db {

// Deadlines of one connection's work. Zero means none.
struct Limits {
  // Opening the connection (libpq's connect_timeout: whole seconds, values
  // below 2 count as 2); applies unless the conninfo sets its own.
  std::chrono::seconds connect{10};
  // Server side, per statement: waiting for a lock, and the whole statement;
  // either fails the statement (SQLSTATE 55P03 or 57014, IsTimedOut()) and
  // leaves the connection usable.
  std::chrono::milliseconds lock{0};
  std::chrono::milliseconds statement{0};
  // Server side: a session left idle inside a transaction this long is
  // ended, so that a stuck caller cannot keep its row locks.
  std::chrono::milliseconds idle_in_transaction{0};
  // Client side, per request: how long to wait for the server's complete
  // reply. Meant for a server that does not answer at all; on expiry the
  // request fails (IsTimedOut()) and the connection is given up.
  std::chrono::milliseconds reply{0};
};

// Deadlines of the coordinator's pooled database work. A worker gives up on
// a request after 5 seconds, so a handler that waits longer for a stalled
// database (a lock another session holds, a server that does not answer)
// only ties up its thread. The longest legitimate wait inside a statement is
// for a task row that a result verification or a reaper sweep holds; the
// verification itself runs in the coordinator while its transaction is idle.
inline constexpr std::chrono::milliseconds kAcquireTimeout{2000};
inline constexpr Limits kPooledLimits{
    .connect = std::chrono::seconds(5),
    .lock = std::chrono::milliseconds(3000),
    .statement = std::chrono::milliseconds(5000),
    .idle_in_transaction = std::chrono::milliseconds(30000),
    // Longer than `statement`, so that a slow statement ends with the
    // server's own error and its connection stays in the pool.
    .reply = std::chrono::milliseconds(7000),
};

// Outcome of an operation (status.h). Error texts are never empty: an error
// without a text of its own reads "unknown database error". A connection that
// cannot be opened or is lost gives IsUnavailable().
using Status = vorn::Status;

// A named, parameterised SQL statement, defined as a constant next to the
// code that runs it. Each pooled connection prepares it under `name` the first
// time it runs there and reuses the prepared form afterwards. Names must be
// unique within the program: running two different SQL texts under one name
// on a connection fails with an error. Parameters are sent as text; give
// explicit casts ($1::uuid, $2::integer) where the server cannot infer a type.
struct Statement {
  const char* name;  // both texts stay valid and unchanged for the program's life
  const char* sql;
};

// Transaction control for pipelines.
inline constexpr Statement kBegin{"", "BEGIN"};
inline constexpr Statement kCommit{"", "COMMIT"};
// In a transaction (or a pipeline's implicit one), lets its commit answer
// before its WAL reaches the disk, for writes a crash may lose harmlessly. A
// later durable commit still flushes them with its own, so nothing such a
// commit depends on is lost.
inline constexpr Statement kCommitWithoutFlush{
    "commit_without_flush", "SELECT set_config('synchronous_commit', 'off', true)"};

// One statement parameter in text form, or SQL NULL. Strings are copied, so a
// Param may outlive its source. Text parameters must not contain NUL bytes
// (libpq sends text parameters as C strings); callers reject such input first.
class Param {
 public:
  Param(std::nullptr_t) : null_(true) {}
  Param(std::nullopt_t) : null_(true) {}
  Param(std::string_view s) : text_(s) {}
  Param(const std::string& s) : text_(s) {}
  Param(std::string&& s) : text_(std::move(s)) {}
  Param(const char* s) : null_(s == nullptr), text_(s ? s : "") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Param(T v)
      : text_(std::to_string(v)) {}
  Param(bool v) : text_(v ? "true" : "false") {}
  template <typename T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(nullptr)) {}

  bool is_null() const { return null_; }
  const std::string& text() const { return text_; }

 private:
  bool null_ = false;
  std::string text_;
};

// The outcome of one statement: rows of text values, or an error.
// Movable, not copyable. Accessors other than ok()/status() must only be used
// when ok(); row and column indexes must be in range.
class Result {
 public:
  Result() = default;  // an error result "no result"
  explicit Result(Status error) : status_(std::move(error)) {}
  // Takes ownership of `res` (may be null) and derives the status from it;
  // `conn` supplies the error text when `res` is null.
  Result(PGresult* res, PGconn* conn);
  Result(Result&&) noexcept = default;
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  const std::string& error() const { return status_.message(); }
  const std::string& sqlstate() const { return status_.sqlstate(); }

  int rows() const;
  int columns() const;
  bool is_null(int row, int col) const;
  // The value's text as the server sent it; empty for NULL. Valid while this
  // Result lives.
  std::string_view get(int row, int col) const;
  // get() parsed as a decimal 64-bit integer; nullopt for NULL or bad text.
  std::optional<int64_t> get_int(int row, int col) const;
  // Rows changed by INSERT/UPDATE/DELETE (also with RETURNING); 0 otherwise.
  int64_t affected() const;
  // The command tag, e.g. "UPDATE 1" or "COMMIT".
  std::string_view command_tag() const;

 private:
  struct Clear {
    void operator()(PGresult* r) const;
  };
  std::unique_ptr<PGresult, Clear> res_;
  Status status_ = Status::Error("no result");
};

// Statements queued to be sent together (see Connection::run). A Statement
// with an empty name is sent unprepared and without parameters.
class Pipeline {
 public:
  // Queues `stmt` with its parameters (moved in when given as rvalues);
  // returns the index of its result.
  template <typename... Ps>
  size_t add(const Statement& stmt, Ps&&... params) {
    std::vector<Param> v;
    v.reserve(sizeof...(Ps));
    (v.emplace_back(std::forward<Ps>(params)), ...);
    steps_.push_back(Step{&stmt, std::move(v)});
    return steps_.size() - 1;
  }
  // The same, with the parameters already gathered (for statements built at
  // run time, whose parameters are collected as the text is).
  size_t add(const Statement& stmt, std::vector<Param> params) {
    steps_.push_back(Step{&stmt, std::move(params)});
    return steps_.size() - 1;
  }
  size_t size() const { return steps_.size(); }

 private:
  friend class Connection;
  struct Step {
    const Statement* stmt;
    std::vector<Param> params;
  };
  std::vector<Step> steps_;
};

// When a caller began to wait for a pooled connection, if that was before
// its call to the pool: say, when its request joined a queue for a thread to
// run on. nullopt: from the call.
using WaitingSince = std::optional<std::chrono::steady_clock::time_point>;

// Database round trips (requests sent and awaited) of this process so far.
uint64_t roundTrips();

// True when `r`, the result of a COMMIT, says the transaction was committed
// (after an error inside it the server answers COMMIT with a rollback).
bool committed(const Result& r);

// One open libpq connection and the statements prepared on it.
// Not thread-safe: one thread at a time (the pool hands it out exclusively).
class Connection {
 public:
  // Connects with `conninfo` (URL or key/value form) and sets the server-side
  // deadlines of `limits` for the session. Returns null and sets *status on
  // failure. Without `limits`: a connect_timeout of 10 seconds, nothing else.
  static std::unique_ptr<Connection> Open(const std::string& conninfo, const Limits& limits,
                                          Status* status);
  static std::unique_ptr<Connection> Open(const std::string& conninfo, Status* status) {
    return Open(conninfo, Limits(), status);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `stmt`, preparing it on this connection first if needed.
  Result exec(const Statement& stmt, std::span<const Param> params);
  Result exec(const Statement& stmt, std::initializer_list<Param> params = {}) {
    return exec(stmt, std::span<const Param>(params.begin(), params.size()));
  }
  // Sends every statement of `p` (and the preparation of those not yet
  // prepared here) in one flush and waits once for all replies, within the
  // reply deadline. Returns one Result per statement, in order. Statements
  // outside BEGIN ... COMMIT run as one implicit transaction. After the first
  // failing statement the server skips the rest up to the pipeline's end:
  // their Results are errors too (IsNotRun()), so callers answer for the
  // first failure.
  std::vector<Result> run(const Pipeline& p);
  // Runs one SQL text with parameters without preparing it (for one-off and
  // test statements; handlers use Statement).
  Result exec_sql(const std::string& sql, std::span<const Param> params);
  Result exec_sql(const std::string& sql, std::initializer_list<Param> params = {}) {
    return exec_sql(sql, std::span<const Param>(params.begin(), params.size()));
  }
  // Sends `sql` (one or more statements, no parameters) as one simple-query
  // request; the server runs a multi-statement text as one implicit
  // transaction. Returns the last statement's result or the first error.
  Result exec_script(const std::string& sql);
  // exec_script free of the statement, lock and reply deadlines, which apply
  // again afterwards (if they cannot be set again, the connection counts as
  // broken). For start-up work such as a migration, which may wait for other
  // sessions or build an index over a large table.
  Result exec_script_unbounded(const std::string& sql);

  // False once the connection is known to be broken, or was given up after
  // its reply deadline passed.
  bool healthy() const;
  // Like healthy(), but first takes in whatever the server sent while the
  // connection sat idle, so that a connection the server has closed is
  // noticed before it is used. Does not block.
  bool still_open();
  // True when no transaction block is open.
  bool idle() const;
  PGconn* raw() { return conn_.get(); }

 private:
  // Closes a libpq connection (PQfinish).
  struct Finish {
    void operator()(PGconn* c) const;
  };
  using ConnPtr = std::unique_ptr<PGconn, Finish>;

  Connection(ConnPtr conn, const Limits& limits) : conn_(std::move(conn)), limits_(limits) {}
  // SETs the server-side deadlines of `limits_`, or lifts them.
  Result set_server_limits(bool on);
  // Waits for the complete reply to the request just sent (`sent` is the
  // PQsend* result), within limits_.reply, and returns its last result.
  Result await_reply(int sent);
  // Sends what libpq has buffered, within `deadline`.
  bool flush(std::optional<std::chrono::steady_clock::time_point> deadline, Result* error);
  Result give_up();

  ConnPtr conn_;
  Limits limits_;
  bool abandoned_ = false;  // a request is still in flight after its deadline
  std::unordered_map<std::string, std::string> prepared_;  // name -> sql
  // The Statement constants prepared here, compared by address: the hot path
  // skips building a key and comparing SQL texts.
  std::vector<Statement> seen_;
  bool seen(const Statement& stmt) const;
  void remember(const Statement& stmt);
};

class Pool;

// Exclusive use of one pooled connection; gives it back on destruction (a
// broken connection, or one left inside a transaction that cannot be rolled
// back, is closed instead). Movable, not copyable. Check ok() before use.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  bool ok() const { return conn_ != nullptr; }
  const Status& status() const { return status_; }
  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }

 private:
  friend class Pool;
  PooledConnection(Pool* pool, std::unique_ptr<Connection> conn)
      : pool_(pool), conn_(std::move(conn)) {}
  explicit PooledConnection(Status error) : status_(std::move(error)) {}
  void release();

  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
  Status status_;
};

// A transaction on one pooled connection, begun with default options (the
// server's isolation level). Rolled back on destruction unless committed.
// Movable, not copyable; one thread at a time.
class Transaction {
 public:
  Transaction() = default;
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept;
  ~Transaction();

  // False when BEGIN failed (status() says why); then do not use it.
  bool ok() const { return conn_.ok() && status_.ok(); }
  const Status& status() const { return status_; }

  Result exec(const Statement& stmt, std::initializer_list<Param> params = {}) {
    return exec(stmt, std::span<const Param>(params.begin(), params.size()));
  }
  Result exec(const Statement& stmt, std::span<const Param> params);
  // COMMIT. Ok only when the server committed; after an error inside the
  // transaction the server answers COMMIT with a rollback, reported as error.
  // The transaction is finished afterwards either way.
  Status commit();
  // ROLLBACK now instead of at destruction; harmless when already finished.
  void rollback();

 private:
  friend class Pool;
  Transaction(PooledConnection conn, Status status)
      : conn_(std::move(conn)), status_(std::move(status)) {}

  PooledConnection conn_;
  Status status_;
  bool open_ = false;
};

// A thread-safe pool of at most `max_connections` connections, created on
// demand from one conninfo and reused. All methods may be called from any
// thread. The pool must outlive every PooledConnection and Transaction taken from it.
class Pool {
 public:
  struct Options {
    // 0 picks max(4, number of CPUs). This bounds how many callers work on
    // the database at once; the others wait, each for acquire_timeout.
    int max_connections = 0;
    // How long acquire() waits for a free connection when all are busy.
    std::chrono::milliseconds acquire_timeout = kAcquireTimeout;
    // Deadlines of every pooled connection.
    Limits limits = kPooledLimits;
  };

  // Checks that `conninfo` parses (URL or key/value form) and returns a pool
  // that has opened no connection yet; on a parse failure returns null and
  // sets *error to libpq's text.
  static std::unique_ptr<Pool> Create(const std::string& conninfo, Options options,
                                      std::string* error);
  static std::unique_ptr<Pool> Create(const std::string& conninfo, std::string* error) {
    return Create(conninfo, Options(), error);
  }
  ~Pool();  // closes idle connections
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for exclusive use: an idle one, a new one while below the
  // limit, or the next one given back within acquire_timeout, counted from
  // `waiting_since` when that is earlier: a caller that already waited its
  // turn that long is refused instead of being served after its client gave
  // up. On failure the
  // PooledConnection is !ok() and carries the connect error (IsUnavailable()) or the
  // time-out (IsTimedOut()).
  PooledConnection acquire(WaitingSince waiting_since = std::nullopt);

  // Opens (or reuses) a connection and runs an empty query.
  Status ping();
  // Connection::exec_script_unbounded on a pooled connection (start-up work).
  Status exec_script(const std::string& sql);
  // One statement outside any explicit transaction; `waiting_since` as for
  // acquire().
  Result exec(const Statement& stmt, std::initializer_list<Param> params = {},
              WaitingSince waiting_since = std::nullopt) {
    return exec(stmt, std::span<const Param>(params.begin(), params.size()), waiting_since);
  }
  Result exec(const Statement& stmt, std::span<const Param> params,
              WaitingSince waiting_since = std::nullopt);
  // BEGIN on a pooled connection; check ok() on the result. `waiting_since`
  // as for acquire().
  Transaction begin(WaitingSince waiting_since = std::nullopt);

  int max_connections() const { return max_; }
  // Connections currently open (idle or leased).
  int open_connections();
  // Connections leased out right now; callers of acquire() waiting for one
  // right now; and acquire() calls so far that found every connection busy
  // and had to wait. Plain atomic reads: they never take the pool's lock.
  int in_use() const { return in_use_.load(std::memory_order_relaxed); }
  int waiting() const { return waiting_.load(std::memory_order_relaxed); }
  uint64_t waits() const { return waits_.load(std::memory_order_relaxed); }

 private:
  friend class PooledConnection;
  Pool(std::string conninfo, Options options);
  // A caller waiting in acquire(), served in arrival order.
  struct Waiter {
    std::condition_variable cv;
    bool served = false;
    std::unique_ptr<Connection> conn;  // null when served with a free slot
  };
  void give_back(std::unique_ptr<Connection> conn);
  // Opens a connection in a slot already counted in open_.
  PooledConnection open_reserved();
  // Hands `conn`, or its slot when null, to the first waiter, else to the
  // idle list (or frees the slot).
  void pass_on(std::unique_ptr<Connection> conn);

  const std::string conninfo_;
  const int max_;
  const std::chrono::milliseconds acquire_timeout_;
  const Limits limits_;
  std::mutex mu_;
  std::deque<Waiter*> waiters_;  // non-empty only while idle_ is empty
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;  // idle + leased + being opened
  std::atomic<int> in_use_{0};
  std::atomic<int> waiting_{0};
  std::atomic<uint64_t> waits_{0};
};

}  // namespace vorn::db

#endif  // VORN_COORDINATOR_DB_POOL_H_
