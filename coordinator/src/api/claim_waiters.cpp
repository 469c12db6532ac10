/*
 * Keeps claims that found no task waiting until one is queued. A claimant takes an epoch and
 * passes it to hold, which refuses to wait if the epoch has moved since, so a task queued in
 * between is not overlooked. queued wakes matching waiters from the front of the list, and wakeAll
 * wakes everyone. Replies are woken outside the lock, because a give-up calls forget, which takes
 * the same mutex.
 */
#include "api/claim_waiters.h"

#include <algorithm>
#include <charconv>

#include "http/message.h"
#include "tasks/uuid.h"

namespace vorn::coordinator {

std::optional<int> claimWait(std::string_view query) {
  // The query is compared as written, without percent-decoding, and a missing "wait" means 0.
  // "wait=7" has six characters and gives 7; a bare "wait" or "wait=" is too short and gives
  // nullopt.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.substr(0, pair.find('=')) != "wait") continue;
    if (pair.size() <= 5 || pair.size() > 7) return std::nullopt;  // "wait=" + 1 to 2 digits
    std::string_view digits = pair.substr(5);
    int n = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The end check refuses trailing characters, as in "wait=5x", and the sign check refuses
    // "wait=-1".
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 0 ||
        n > kMaxClaimWaitSeconds) {
      return std::nullopt;
    }
    return n;  // the first "wait" counts, as with any repeated parameter
  }
  return 0;
}

ClaimWaiters::ClaimWaiters() : origin_(randomUUID().value_or("coordinator")) {}

uint64_t ClaimWaiters::epoch() const {
  std::lock_guard<std::mutex> lock(mu_);
  return epoch_;
}

ClaimWaiters::Hold ClaimWaiters::hold(const std::shared_ptr<http::HeldReply>& held, Claimant who,
                                      uint64_t seen, bool force,
                                      std::function<http::Response()> retry) {
  std::lock_guard<std::mutex> lock(mu_);
  // This test precedes the per-worker lookup, which would otherwise leave a zero entry behind for
  // a missed claim. With force the epoch is ignored, but the limit per worker still holds.
  if (!force && epoch_ != seen) return Hold::kMissed;
  int& mine = per_worker_[who.worker_id];
  if (mine >= kMaxWaitingClaimsPerWorker) return Hold::kFull;
  ++mine;
  const uint64_t id = next_id_++;
  // Before the reply goes back to the server, so a give-up always finds it.
  held->onGiveUp([this, id] { forget(id); });
  waiting_.push_back(Waiter{id, held, std::move(who), std::move(retry)});
  return Hold::kHeld;
}

void ClaimWaiters::drop(std::list<Waiter>::iterator it) {
  auto count = per_worker_.find(it->who.worker_id);
  if (count != per_worker_.end() && --count->second <= 0) per_worker_.erase(count);
  waiting_.erase(it);
}

bool ClaimWaiters::canTake(const Claimant& who, const QueuedTask& task) {
  // A target id may come in upper case; ids read back from the database are
  // lower case.
  if (!task.target.empty() && !http::equalFold(task.target, who.worker_id)) return false;
  auto has = [&who](const std::string& c) {
    return std::find(who.capabilities.begin(), who.capabilities.end(), c) != who.capabilities.end();
  };
  // A device of "either" needs no device capability, but the kind must always be listed.
  return has(task.kind) && (task.device == "either" || has(task.device));
}

void ClaimWaiters::queued(const QueuedTask& task) {
  wakeOne(task);
}

void ClaimWaiters::queued(const QueuedTask& task, size_t count) {
  size_t woken = 0;
  while (woken < count && wakeOne(task)) ++woken;
}

bool ClaimWaiters::wakeOne(const QueuedTask& task) {
  bool counted = false;
  while (true) {
    Waiter w;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The epoch moves once per call, however many waiters are tried, and also when nobody
      // matches, so that a claim about to call hold notices the task.
      if (!counted) ++epoch_;
      counted = true;
      auto it = std::find_if(waiting_.begin(), waiting_.end(),
                             [&task](const Waiter& x) { return canTake(x.who, task); });
      if (it == waiting_.end()) return false;
      w = std::move(*it);
      drop(it);
    }
    // Outside the lock: a give-up racing with this wake takes the lock to
    // forget its waiter. If it won, the next matching waiter gets the task.
    if (w.held->wake(std::move(w.retry))) return true;
  }
}

void ClaimWaiters::wakeAll() {
  std::list<Waiter> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++epoch_;
    // Taking the whole list empties it under the lock, so a later give-up finds nothing to forget.
    all.swap(waiting_);
    per_worker_.clear();
  }
  for (Waiter& w : all) w.held->wake(std::move(w.retry));
}

// Looks the waiter up by id rather than by a stored iterator, as a wake may have removed it
// already.
void ClaimWaiters::forget(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it =
      std::find_if(waiting_.begin(), waiting_.end(), [id](const Waiter& w) { return w.id == id; });
  if (it != waiting_.end()) drop(it);
}

std::optional<QueuedTask> ClaimWaiters::foreignNotice(std::string_view payload) const {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t sp = payload.find(' ');
    parts.push_back(payload.substr(0, sp));
    if (sp == std::string_view::npos) break;
    payload.remove_prefix(sp + 1);
  }
  // Notices with this instance's own origin are dropped, as its own claims are woken through
  // queued. Empty parts are kept by the split, so a trailing space still counts as a fourth, empty
  // part.
  if (parts.size() != 4 || parts[0] == origin_) return std::nullopt;
  return QueuedTask{std::string(parts[1]), std::string(parts[2]), std::string(parts[3])};
}

}  // namespace vorn::coordinator
