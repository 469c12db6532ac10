// SQL texts put together at compile time, so that a fact written once (a
// time window, say) can appear in several statements:
//
//   inline constexpr char kWindow[] = "INTERVAL '2 minutes'";
//   constexpr auto kStaleSql = db::joinSql("SELECT ... < NOW() - ", kWindow);
//   constexpr db::Statement kStale{"stale", kStaleSql.data()};
#ifndef VORN_COORDINATOR_DB_SQL_TEXT_H_
#define VORN_COORDINATOR_DB_SQL_TEXT_H_

#include <algorithm>
#include <array>
#include <cstddef>

namespace vorn::db {

// The parts, in order, as one NUL-terminated text. Each part is a character
// array holding a NUL-terminated string (a literal or a constexpr array).
template <size_t... N>
consteval std::array<char, (N + ...) - sizeof...(N) + 1> joinSql(const char (&... parts)[N]) {
  std::array<char, (N + ...) - sizeof...(N) + 1> out{};
  size_t at = 0;
  ((std::copy_n(parts, N - 1, out.begin() + at), at += N - 1), ...);
  return out;
}

}  // namespace vorn::db

#endif  // VORN_COORDINATOR_DB_SQL_TEXT_H_
