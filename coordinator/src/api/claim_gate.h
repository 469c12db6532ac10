// How many claims of one worker token may be looking for a task at once.
// An honest worker sends one claim at a time; a client that floods claims
// with one token would otherwise queue them all for the database pool, in
// front of everyone else's requests. Keyed by the token's hash, so the gate
// needs no database.
//
// Thread-safe.
#ifndef VORN_COORDINATOR_API_CLAIM_GATE_H_
#define VORN_COORDINATOR_API_CLAIM_GATE_H_

#include <mutex>
#include <string>
#include <unordered_map>

namespace vorn::coordinator {

// Claims of one token that may look at once; a further one is refused. As
// many as may wait (kMaxWaitingClaimsPerWorker), so that a worker's waiting
// claims can all start together.
inline constexpr int kMaxRunningClaimsPerToken = 4;

class ClaimGate {
 public:
  // A place taken at the gate, given back when it goes out of scope. Empty
  // (false) when the token had all its places taken.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(other.gate_), key_(std::move(other.key_)) {
      other.gate_ = nullptr;
    }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass();
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class ClaimGate;
    Pass(ClaimGate* gate, std::string key) : gate_(gate), key_(std::move(key)) {}
    ClaimGate* gate_ = nullptr;
    std::string key_;
  };

  ClaimGate() = default;
  ClaimGate(const ClaimGate&) = delete;
  ClaimGate& operator=(const ClaimGate&) = delete;

  Pass enter(const std::string& token_hash);

 private:
  void leave(const std::string& token_hash);

  std::mutex mu_;
  std::unordered_map<std::string, int> running_;  // guarded by mu_; no zero entries
};

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_CLAIM_GATE_H_
