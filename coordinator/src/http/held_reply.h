// A reply that a handler gives later: the handler returns
// Response::later(held), the server keeps the connection open without a
// handler thread, and the request ends in one of three ways:
//  - someone calls wake(next): `next` runs on the handler pool and its
//    Response is sent (or held again, when it is itself a held reply);
//  - the deadline passes, or the server shuts down: `at_deadline` is sent;
//  - the client goes away: nothing is sent.
// In the last two cases the give-up callback runs, so that whoever keeps the
// held reply in a list can drop it.
//
// Thread-safe: wake() may be called from any thread, any number of times;
// only the first call that finds the reply still held counts.
#ifndef VORN_COORDINATOR_HTTP_HELD_REPLY_H_
#define VORN_COORDINATOR_HTTP_HELD_REPLY_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "http/message.h"

namespace vorn::http {

class HeldReply {
 public:
  using Clock = std::chrono::steady_clock;

  HeldReply(Clock::time_point deadline, Response at_deadline)
      : deadline_(deadline), at_deadline_(std::move(at_deadline)) {}
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;

  // Ends the hold and hands the request back to the server, which runs
  // `next` on its handler pool. True when this call ended the hold; false
  // when it had ended already (woken, deadline, client gone, shutdown).
  bool wake(std::function<Response()> next);

  // Runs once, on an I/O thread, when the hold ends without wake(). Must not
  // block; set it before the handler returns.
  void onGiveUp(std::function<void()> f);

  // Runs with the final reply just before it is sent (after any number of
  // wakes and holds), on an I/O thread: for observers such as an access log.
  // Not run when the client went away.
  void onAnswer(std::function<void(const Response&)> f);

  Clock::time_point deadline() const { return deadline_; }

  // ---- for the server ----

  // Called by the session once it holds the request: `notify` is called
  // (under this object's lock, so it must only post) when wake() ends the
  // hold. Returns true when wake() has already ended it.
  bool attach(std::function<void()> notify);
  // True once wake() has ended the hold.
  bool woken();
  // Ends the hold without a wake. True when this call ended it (the give-up
  // callback has then run); false when a wake came first.
  bool giveUp();
  // The reply for the deadline or a shutdown.
  Response atDeadline() const { return at_deadline_; }
  // The continuation that wake() gave; empty before.
  std::function<Response()> takeNext();
  // Moves the answer observers of `earlier` (a hold this one follows) here.
  void inheritObservers(HeldReply& earlier);
  // Runs the answer observers with the final reply.
  void answered(const Response& final_reply);

 private:
  enum class State { kHeld, kWoken, kGivenUp };

  const Clock::time_point deadline_;
  const Response at_deadline_;

  std::mutex mu_;
  State state_ = State::kHeld;                                   // guarded by mu_
  std::function<Response()> next_;                               // guarded by mu_
  std::function<void()> notify_;                                 // guarded by mu_
  std::function<void()> give_up_;                                // guarded by mu_
  std::vector<std::function<void(const Response&)>> observers_;  // guarded by mu_
};

}  // namespace vorn::http

#endif  // VORN_COORDINATOR_HTTP_HELD_REPLY_H_
