// The coordinator's one listening connection: notices of tasks that other
// coordinators on the same database have queued wake this one's waiting
// claims (claim_waiters.h).
#include <algorithm>
#include <chrono>

#include "api/claim_waiters.h"
#include "api/server.h"
#include "app/log.h"
#include "db/listener.h"

namespace vorn::coordinator {

namespace {

using namespace std::chrono_literals;

// How often the loop looks at the run context while no notice arrives.
constexpr auto kListenTick = 250ms;
// Notices sent while the listener is away are lost, and its waiting claims
// learn of those tasks only when it is back: the pause stays short so that
// pickup resumes within a few seconds of the database's return, whatever the
// outage's length. One attempt every 2 s costs the database little, and only
// the first failure is logged.
constexpr auto kFirstReconnectWait = 500ms;
constexpr auto kLongestReconnectWait = 2s;

}  // namespace

void Server::RunQueueListener(const RunContext& ctx, const std::string& conninfo) const {
  auto backoff = std::chrono::steady_clock::duration(kFirstReconnectWait);
  bool lost = false;
  std::vector<std::string> payloads;
  while (!ctx.cancelled()) {
    db::Status st;
    std::unique_ptr<db::Listener> listener =
        db::Listener::Open(conninfo, kQueuedChannel, std::chrono::seconds(5), &st);
    if (!listener) {
      if (!lost) logLine("task queue listener: " + st.message());
      lost = true;
      if (ctx.waitFor(backoff)) return;
      backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kLongestReconnectWait);
      continue;
    }
    if (lost) {
      // Notices sent while no connection listened are gone: every waiting
      // claim looks again once.
      logLine("task queue listener: listening again");
      waiters_->wakeAll();
      lost = false;
    }
    backoff = kFirstReconnectWait;
    while (!ctx.cancelled()) {
      payloads.clear();
      st = listener->wait(kListenTick, &payloads);
      for (const std::string& p : payloads) {
        if (std::optional<QueuedTask> task = waiters_->foreignNotice(p)) waiters_->queued(*task);
      }
      if (!st.ok()) {
        logLine("task queue listener: " + st.message());
        lost = true;
        break;
      }
    }
  }
}

}  // namespace vorn::coordinator
