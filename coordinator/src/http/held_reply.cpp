#include "http/held_reply.h"

#include <utility>

namespace vorn::http {

bool HeldReply::wake(std::function<Response()> next) {
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::kHeld) return false;
  state_ = State::kWoken;
  next_ = std::move(next);
  // Under the lock: the session clears notify_ under it before its loop can
  // go away, so the post never reaches a finished connection.
  if (notify_) notify_();
  return true;
}

void HeldReply::onGiveUp(std::function<void()> f) {
  std::lock_guard<std::mutex> lock(mu_);
  give_up_ = std::move(f);
}

void HeldReply::onAnswer(std::function<void(const Response&)> f) {
  std::lock_guard<std::mutex> lock(mu_);
  observers_.push_back(std::move(f));
}

bool HeldReply::attach(std::function<void()> notify) {
  std::lock_guard<std::mutex> lock(mu_);
  notify_ = std::move(notify);
  return state_ == State::kWoken;
}

bool HeldReply::woken() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::kWoken;
}

bool HeldReply::giveUp() {
  std::function<void()> give_up;
  {
    std::lock_guard<std::mutex> lock(mu_);
    notify_ = nullptr;
    if (state_ != State::kHeld) return false;
    state_ = State::kGivenUp;
    give_up = std::move(give_up_);
  }
  // Outside the lock: the callback takes its owner's lock, and that owner
  // calls wake() while holding it.
  if (give_up) give_up();
  return true;
}

std::function<Response()> HeldReply::takeNext() {
  std::lock_guard<std::mutex> lock(mu_);
  notify_ = nullptr;
  return std::move(next_);
}

void HeldReply::inheritObservers(HeldReply& earlier) {
  std::vector<std::function<void(const Response&)>> moved;
  {
    std::lock_guard<std::mutex> lock(earlier.mu_);
    moved = std::move(earlier.observers_);
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& f : moved) observers_.push_back(std::move(f));
}

void HeldReply::answered(const Response& final_reply) {
  std::vector<std::function<void(const Response&)>> observers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    observers = std::move(observers_);
  }
  for (auto& f : observers) f(final_reply);
}

}  // namespace vorn::http
