/*
 * Formats Unix timestamps as RFC 3339 text in the process's local time zone. Each entry point ends
 * in the same two steps: the count is split into whole seconds and a non-negative remainder, then
 * written as date, time, optional fraction and offset. The append functions extend the caller's
 * string, and the others return a new one.
 */
#include "vorn/rfc3339.h"

#include <time.h>

#include <cstdio>

namespace vorn {
namespace {

// Floor division, so that times before 1970 keep a fraction in [0, 1e9).
void split(int64_t value, int64_t per_second, int64_t* seconds, int64_t* rest) {
  *seconds = value / per_second;
  *rest = value % per_second;
  // For -1 microsecond the division gives 0 seconds and remainder -1, corrected to -1 seconds and
  // 999999.
  if (*rest < 0) {
    *rest += per_second;
    *seconds -= 1;
  }
}

void append_time(std::string& out, int64_t seconds, int64_t nanos) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<size_t>(n));
  // Trailing zeros are cut, so half a second prints as ".5". The trimming loop needs a non-zero
  // value to stop on.
  if (nanos != 0) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<size_t>(len));
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  // The sign is saved before the offset is made positive; otherwise the minutes could carry a
  // minus of their own. An offset of -12600 seconds prints as "-03:30".
  if (offset < 0) offset = -offset;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

void append_rfc3339_micros(std::string& out, int64_t unix_micros) {
  int64_t seconds, rest;
  split(unix_micros, 1000000, &seconds, &rest);
  // The remainder is scaled to nanoseconds, the unit append_time expects.
  append_time(out, seconds, rest * 1000);
}

void append_rfc3339_nanos(std::string& out, int64_t unix_nanos) {
  int64_t seconds, rest;
  split(unix_nanos, 1000000000, &seconds, &rest);
  append_time(out, seconds, rest);
}

std::string rfc3339_micros(int64_t unix_micros) {
  std::string s;
  append_rfc3339_micros(s, unix_micros);
  return s;
}

std::string rfc3339_nanos(int64_t unix_nanos) {
  std::string s;
  append_rfc3339_nanos(s, unix_nanos);
  return s;
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return rfc3339_nanos(static_cast<int64_t>(ns.count()));
}

}  // namespace vorn
