/*
 * Counts the running claims of each token hash under one mutex, with each Pass giving its place
 * back on destruction.
 */
#include "api/claim_gate.h"

namespace vorn::coordinator {

ClaimGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->leave(key_);
}

ClaimGate::Pass ClaimGate::enter(const std::string& token_hash) {
  std::lock_guard<std::mutex> lock(mu_);
  int& n = running_[token_hash];
  // With the limit of 4, a fifth concurrent claim gets an empty Pass, which releases nothing.
  if (n >= kMaxRunningClaimsPerToken) return Pass();
  ++n;
  return Pass(this, token_hash);
}

void ClaimGate::leave(const std::string& token_hash) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = running_.find(token_hash);
  if (it != running_.end() && --it->second <= 0) running_.erase(it);
}

}  // namespace vorn::coordinator
