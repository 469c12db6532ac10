#include "api/reaper.h"

#include "api/server.h"
#include "app/log.h"
#include "db/pool.h"
#include "tasks/lifecycle.h"

namespace vorn::coordinator {

namespace {

// The rate report looks back at most a day (1440 minutes); older per-minute
// counts go, a few rows at a time, through the primary key.
constexpr db::Statement kPruneTaskMinutes{"prune_task_minutes",
                                          "DELETE FROM task_minutes WHERE minute < "
                                          "date_trunc('minute', NOW()) - INTERVAL '1440 minutes'"};

}  // namespace

Status reapOnce(const Server& srv, const RunContext& ctx) {
  return srv.tasks_->expire(ctx);
}

void RunTicker(const RunContext& ctx, std::chrono::steady_clock::duration period,
               const std::function<void()>& sweep) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point next = Clock::now() + period;
  // A ticker keeps at most one undelivered tick; this is it.
  bool pending = false;
  for (;;) {
    if (pending) {
      pending = false;
    } else {
      Clock::time_point now = Clock::now();
      if (now < next && ctx.waitFor(next - now)) return;
      next += period;
    }
    if (ctx.cancelled()) return;
    sweep();
    Clock::time_point now = Clock::now();
    if (now >= next) {
      // The sweep outlasted the tick at `next`: that tick is delivered at
      // once, the others that fell due meanwhile are dropped.
      pending = true;
      next += ((now - next) / period + 1) * period;
    }
  }
}

void Server::RunReaper(const RunContext& ctx) const {
  RunTicker(ctx, kReapPeriod, [&] {
    Status s = reapOnce(*this, ctx);
    if (!s.ok()) logLine("expired lease recovery: " + s.message());
    db::Result pruned = pool_->exec(kPruneTaskMinutes);
    if (!pruned.ok()) logLine("task minute pruning: " + pruned.status().message());
  });
}

}  // namespace vorn::coordinator
