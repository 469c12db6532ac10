// Claims, lease renewals and result submissions: the worker's side of a
// task's road from "queued" through "running" to "succeeded" or back. The
// transitions themselves are the lifecycle's (tasks/); here a request is
// decoded, handed over, and its outcome answered.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api/auth.h"
#include "api/claim_gate.h"
#include "api/claim_waiters.h"
#include "api/server.h"
#include "api/task_replies.h"
#include "http/json_io.h"
#include "tasks/lifecycle.h"
#include "tasks/uuid.h"
#include "vorn/worker_api.h"

namespace vorn::coordinator {

namespace {

using tasks::Outcome;

// A waiting claim that finds itself passed over this many times in a row
// (tasks queued while it looked, none for it) waits anyway: a wake it missed
// then costs at most its wait.
constexpr int kClaimRounds = 3;

http::Response noTask() {
  return reply(Outcome::kNoTask);
}

// The body of a lease renewal or release; false when it is not one.
bool decodeLease(const http::Request& r, std::string* taskID, std::string* leaseToken) {
  *taskID = r.pathValue("id");
  LeaseRequest req;
  if (!http::decodeJSON(r, lease_request_fields(&req))) return false;
  *leaseToken = std::move(req.lease_token);
  return validUUID(*taskID) && validUUID(*leaseToken);
}

}  // namespace

struct Server::ClaimOutcome {
  http::Response reply;
  std::optional<std::string> workerID;    // set once the token lookup found the worker
  std::vector<std::string> capabilities;  // when asked for and nothing was claimed
};

struct Server::WaitingClaim {
  std::string tokenHash;
  http::HeldReply::Clock::time_point deadline;
  ClaimWaiters::Claimant who;
};

http::Response Server::claimTask(http::Request& r) const {
  std::optional<int> wait = claimWait(r.query);
  if (!wait) return unlessUnknownWorker(r, reply(Outcome::kInvalidWait));
  const std::string tokenHash = workerTokenHash(r);
  const uint64_t seen = waiters_->epoch();
  ClaimOutcome first = claimOnce(tokenHash, *wait > 0, r.queuedAt);
  if (first.workerID) r.setClientId(*first.workerID);
  if (*wait == 0 || first.reply.status != 204) return std::move(first.reply);

  auto w = std::make_shared<WaitingClaim>(
      WaitingClaim{tokenHash, http::HeldReply::Clock::now() + std::chrono::seconds(*wait),
                   ClaimWaiters::Claimant{*first.workerID, std::move(first.capabilities)}});
  return holdClaim(w, seen);
}

// Runs on the handler pool when a task for this claim was queued.
http::Response Server::claimAgain(const std::shared_ptr<const WaitingClaim>& w) const {
  const uint64_t seen = waiters_->epoch();
  ClaimOutcome again = claimOnce(w->tokenHash, false);
  if (again.reply.status != 204) return std::move(again.reply);
  return holdClaim(w, seen);
}

// After a claim that found nothing: hold the request until a task for it is
// queued or its deadline passes (then 204), claiming again at once when a
// task was queued while that claim looked.
http::Response Server::holdClaim(const std::shared_ptr<const WaitingClaim>& w,
                                 uint64_t seen) const {
  for (int round = 1;; ++round) {
    if (http::HeldReply::Clock::now() >= w->deadline) return noTask();
    auto held = std::make_shared<http::HeldReply>(w->deadline, noTask());
    switch (waiters_->hold(held, w->who, seen, round >= kClaimRounds,
                           [this, w] { return claimAgain(w); })) {
      case ClaimWaiters::Hold::kHeld:
        return http::Response::later(std::move(held));
      case ClaimWaiters::Hold::kFull:
        // As if it had not asked to wait: the claim found nothing.
        return noTask();
      case ClaimWaiters::Hold::kMissed:
        break;
    }
    seen = waiters_->epoch();
    ClaimOutcome again = claimOnce(w->tokenHash, false);
    if (again.reply.status != 204) return std::move(again.reply);
  }
}

Server::ClaimOutcome Server::claimOnce(const std::string& tokenHash, bool withCapabilities,
                                       db::WaitingSince waitingSince) const {
  // Before the database: a flood of claims with one token must not queue
  // for the pool ahead of everyone else.
  ClaimGate::Pass pass = claimGate_->enter(tokenHash);
  if (!pass) return {reply(Outcome::kTooManyClaims), std::nullopt, {}};
  tasks::Claimed c = tasks_->claim(tokenHash, withCapabilities, waitingSince);
  ClaimOutcome out{reply(c), std::move(c.workerID), std::move(c.capabilities)};
  if (c.outcome == Outcome::kClaimed) {
    // A worker that left while the claim ran (a stop cuts its held claim)
    // would leave the task leased to nobody for a whole lease, at the cost of
    // an attempt.
    out.reply.undelivered = [this, taskID = std::move(c.task.task_id), workerID = *out.workerID,
                             token = std::move(c.task.lease_token)] {
      tasks_->releaseUndelivered(taskID, workerID, token);
    };
  }
  return out;
}

http::Response Server::renewLease(const http::Request& r) const {
  std::string taskID;
  std::string leaseToken;
  if (!decodeLease(r, &taskID, &leaseToken)) return reply(Outcome::kInvalidLeaseRequest);
  return reply(tasks_->renew(taskID, r.clientId(), leaseToken));
}

http::Response Server::releaseLease(const http::Request& r) const {
  std::string taskID;
  std::string leaseToken;
  if (!decodeLease(r, &taskID, &leaseToken)) return reply(Outcome::kInvalidLeaseRequest);
  return reply(tasks_->release(taskID, r.clientId(), leaseToken));
}

http::Response Server::submitResult(http::Request& r) const {
  tasks::Submission s;
  s.taskID = r.pathValue("id");
  ResultRequest req;
  json::Document resultDoc;  // parsed once, for both verification and the hash
  if (!http::decodeJSON(r, result_request_fields(&req)) || !validUUID(s.taskID) ||
      !validUUID(req.lease_token) || !resultDoc.Parse(req.result).ok()) {
    return unlessUnknownWorker(r, reply(Outcome::kInvalidResultRequest));
  }
  s.tokenHash = workerTokenHash(r);
  s.leaseToken = std::move(req.lease_token);
  s.result = resultDoc.root();
  s.resultBytes = req.result.size();

  tasks::Finished f = tasks_->finish(s, r.queuedAt);
  if (f.workerID) r.setClientId(*f.workerID);
  return reply(f);
}

}  // namespace vorn::coordinator
