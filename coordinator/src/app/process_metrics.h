// The process's own figures for /metrics: vorn_build_info and the standard
// process_* metrics that Prometheus clients export, read from /proc.
#ifndef VORN_COORDINATOR_APP_PROCESS_METRICS_H_
#define VORN_COORDINATOR_APP_PROCESS_METRICS_H_

#include <prometheus/metric_family.h>

#include <optional>
#include <string_view>
#include <vector>

namespace vorn::coordinator {

// The fields of /proc/self/stat that the process metrics need.
struct ProcStat {
  double cpuSeconds = 0;      // utime + stime
  double virtualBytes = 0;    // vsize
  double residentBytes = 0;   // rss pages
  double startSinceBoot = 0;  // starttime, in seconds since boot
};

// Parses one /proc/<pid>/stat line; nullopt when it is not one. The command
// name may hold spaces and parentheses, so the fields are counted from the
// last ')'.
std::optional<ProcStat> parseProcStat(std::string_view text, long ticksPerSecond, long pageBytes);

// vorn_build_info and the process_* families, each left out when its figure
// cannot be read (another system than Linux, a /proc that hides it).
std::vector<prometheus::MetricFamily> processMetricFamilies();

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_APP_PROCESS_METRICS_H_
