/*
 * Builds the metric families that describe the coordinator process itself, from /proc, the system
 * clocks and the resource limits. processMetricFamilies reads /proc/self/stat once and hands the
 * text to parseProcStat, whose result supplies the CPU, memory and start time families. The
 * helpers that read or parse return nullopt on failure, and the families that depend on them are
 * then left out instead of showing a zero. No state is kept between calls, so each call reads the
 * figures anew.
 */
#include "app/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn/build_info.h"

namespace vorn::coordinator {
namespace {

// Makes a family with a single sample. Any type but Counter is stored as a gauge, so only those
// two types fit here.
prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type,
                                double value,
                                std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {std::move(m)}};
}

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Reads to the end of the stream, since files under /proc report no useful size beforehand.
  text << in.rdbuf();
  return std::move(text).str();
}

std::optional<double> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are named after descriptor numbers.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

// Wall-clock time of the boot, from two clocks instead of /proc/stat's
// btime, which the service unit's ProcSubset=pid hides.
std::optional<double> bootTime() {
  timespec real{};
  timespec boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return std::nullopt;
  }
  // The nanosecond difference may be negative and the sum still holds: 100.2 s less 40.7 s is 60 -
  // 0.5 = 59.5.
  return static_cast<double>(real.tv_sec - boot.tv_sec) +
         static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
}

}  // namespace

std::optional<ProcStat> parseProcStat(std::string_view text, long ticksPerSecond, long pageBytes) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0 || pageBytes <= 0) return std::nullopt;
  // Fields from the state (field 3) on, as numbered in proc(5).
  std::vector<std::string_view> fields;
  size_t at = close + 1;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    const size_t end = text.find_first_of(" \n", at);
    // After trailing white space `at` is at the end, and no empty field is added. For a last field
    // without a separator, substr cuts the oversized length to what is left.
    if (at < text.size()) fields.push_back(text.substr(at, end - at));
    at = end == std::string_view::npos ? text.size() : end;
  }
  // Takes the number as proc(5) counts it; field 3 is at index 0, so `number` must be at least 3.
  // The whole field has to be an unsigned decimal: a minus sign or trailing text makes it fail.
  const auto field = [&fields](size_t number, double* out) {
    if (number - 3 >= fields.size()) return false;
    const std::string_view f = fields[number - 3];
    unsigned long long v = 0;
    const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
    if (ec != std::errc() || end != f.data() + f.size()) return false;
    *out = static_cast<double>(v);
    return true;
  };
  double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (!field(14, &utime) || !field(15, &stime) || !field(22, &start) || !field(23, &vsize) ||
      !field(24, &rss)) {
    return std::nullopt;
  }
  const double ticks = static_cast<double>(ticksPerSecond);
  // CPU and start times come in clock ticks, rss in pages. At 100 ticks a second, utime 150 and
  // stime 50 give 2 seconds.
  return ProcStat{(utime + stime) / ticks, vsize, rss * static_cast<double>(pageBytes),
                  start / ticks};
}

std::vector<prometheus::MetricFamily> processMetricFamilies() {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  out.push_back(family(
      "vorn_build_info", "The coordinator's version and source revision; always 1.",
      MetricType::Gauge, 1,
      {{"version", std::string(build_version())}, {"revision", std::string(build_revision())}}));
  std::optional<std::string> text = readFile("/proc/self/stat");
  // sysconf returns -1 on failure, which parseProcStat refuses before it can divide by it.
  std::optional<ProcStat> stat =
      text ? parseProcStat(*text, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE)) : std::nullopt;
  if (stat) {
    out.push_back(family("process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", MetricType::Counter,
                         stat->cpuSeconds));
  }
  if (std::optional<double> n = openFds()) {
    out.push_back(
        family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *n));
  }
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // The soft limit, the one at which opening another descriptor fails.
    out.push_back(family("process_max_fds", "Maximum number of open file descriptors.",
                         MetricType::Gauge, static_cast<double>(lim.rlim_cur)));
  }
  if (stat) {
    out.push_back(family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                         MetricType::Gauge, stat->virtualBytes));
    out.push_back(family("process_resident_memory_bytes", "Resident memory size in bytes.",
                         MetricType::Gauge, stat->residentBytes));
    // The stat line gives the start relative to boot, so the epoch time needs both figures.
    if (std::optional<double> boot = bootTime()) {
      out.push_back(family("process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.",
                           MetricType::Gauge, *boot + stat->startSinceBoot));
    }
  }
  return out;
}

}  // namespace vorn::coordinator
