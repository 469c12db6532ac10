/*
 * Maps statuses and event kinds to their text through two constexpr tables. Going from enum to
 * text uses the enum's number as the index, so each table must follow its enum's order, which a
 * compile-time check enforces. Parsing scans the same status table the other way, so the two
 * directions cannot disagree.
 */
#include "tasks/status.h"

#include <array>
#include <utility>

namespace vorn::coordinator::tasks {

namespace {

// The one mapping of each enum to its text, in the enums' order.
constexpr std::array<std::pair<TaskStatus, std::string_view>, 5> kStatusTexts{{
    {TaskStatus::kQueued, "queued"},
    {TaskStatus::kRunning, "running"},
    {TaskStatus::kSucceeded, "succeeded"},
    {TaskStatus::kFailed, "failed"},
    {TaskStatus::kCancelled, "cancelled"},
}};

constexpr std::array<std::pair<EventKind, std::string_view>, 8> kEventTexts{{
    {EventKind::kCreated, "created"},
    {EventKind::kClaimed, "claimed"},
    {EventKind::kSucceeded, "succeeded"},
    {EventKind::kVerificationFailed, "verification_failed"},
    {EventKind::kLeaseExpired, "lease_expired"},
    {EventKind::kReleased, "released"},
    {EventKind::kCancelled, "cancelled"},
    {EventKind::kRetried, "retried"},
}};

// Row i must hold the enumerator numbered i. A row left out is filled with enumerator 0, so it
// fails the check as a swapped pair does.
template <typename Table>
constexpr bool inOrder(const Table& t) {
  for (size_t i = 0; i < t.size(); ++i) {
    if (static_cast<size_t>(t[i].first) != i) return false;
  }
  return true;
}
static_assert(inOrder(kStatusTexts) && inOrder(kEventTexts), "a text per value, in order");

}  // namespace

std::string_view text(TaskStatus s) {
  return kStatusTexts[static_cast<size_t>(s)].second;
}

std::string_view text(EventKind e) {
  return kEventTexts[static_cast<size_t>(e)].second;
}

// The match is exact and case-sensitive: "Queued" gives nullopt.
std::optional<TaskStatus> parseStatus(std::string_view s) {
  for (const auto& [status, name] : kStatusTexts) {
    if (name == s) return status;
  }
  return std::nullopt;
}

bool isFinal(TaskStatus s) {
  return s == TaskStatus::kSucceeded || s == TaskStatus::kFailed || s == TaskStatus::kCancelled;
}

}  // namespace vorn::coordinator::tasks
