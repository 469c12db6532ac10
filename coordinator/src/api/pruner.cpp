/*
 * Deletes expired finished tasks one status at a time, in batches. RunPruner keeps one connection
 * across ticks and hands it to pruneOnce, whose errors are logged and leave the loop running until
 * the next tick.
 */
#include "api/pruner.h"

#include "api/reaper.h"
#include "api/server.h"
#include "app/log.h"
#include "tasks/lifecycle.h"

namespace vorn::coordinator {

Status pruneOnce(const Server& srv, db::Connection& conn, const Retention& keep,
                 const RunContext& ctx) {
  using tasks::TaskStatus;
  const std::pair<TaskStatus, std::optional<std::chrono::seconds>> statuses[] = {
      {TaskStatus::kSucceeded, keep.Succeeded},
      {TaskStatus::kFailed, keep.Failed},
      {TaskStatus::kCancelled, keep.Cancelled},
  };
  for (const auto& [status, keepFor] : statuses) {
    if (!keepFor) continue;
    // Fresh for each status, then carried from batch to batch by prune.
    tasks::Lifecycle::PruneCursor cursor;
    for (;;) {
      // Checked before every batch, so cancellation ends the round between batches and counts as
      // success.
      if (ctx.cancelled()) return Status::Ok();
      int64_t deleted = 0;
      Status s = srv.tasks_->prune(conn, status, *keepFor, kPruneBatch, &cursor, &deleted);
      if (!s.ok()) return s;
      // With 2500 expired tasks the batches may delete 1000, 1000 and 500, and the third ends the
      // loop; exactly 2000 takes a further, empty batch.
      if (deleted < kPruneBatch) break;
    }
  }
  return Status::Ok();
}

void Server::RunPruner(const RunContext& ctx, const std::string& conninfo,
                       const Retention& keep) const {
  std::unique_ptr<db::Connection> conn;
  RunTicker(ctx, kPrunePeriod, [&] {
    // Opened at the first round and again after it broke; with the pool's
    // deadlines, so a batch never holds its locks for long.
    if (!conn || !conn->still_open()) {
      Status s;
      conn = db::Connection::Open(conninfo, db::kPooledLimits, &s);
      if (!conn) {
        logLine("pruning finished tasks: " + s.message());
        return;
      }
    }
    Status s = pruneOnce(*this, *conn, keep, ctx);
    if (!s.ok()) logLine("pruning finished tasks: " + s.message());
  });
}

}  // namespace vorn::coordinator
