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
#include <iterator>

namespace vorn::db {

// The length of a part without its NUL: a character array holding a
// NUL-terminated string (a literal or a constexpr array), or the result of
// an earlier joinSql.
template <class T>
struct SqlPartLength;
template <size_t N>
struct SqlPartLength<char[N]> {
  static constexpr size_t value = N - 1;
};
template <size_t N>
struct SqlPartLength<std::array<char, N>> {
  static constexpr size_t value = N - 1;
};

// The parts, in order, as one NUL-terminated text.
template <class... P>
consteval std::array<char, (SqlPartLength<P>::value + ...) + 1> joinSql(const P&... parts) {
  std::array<char, (SqlPartLength<P>::value + ...) + 1> out{};
  size_t at = 0;
  ((std::copy_n(std::data(parts), SqlPartLength<P>::value, out.begin() + at),
    at += SqlPartLength<P>::value),
   ...);
  return out;
}

}  // namespace vorn::db

#endif  // VORN_COORDINATOR_DB_SQL_TEXT_H_
