// Stands in for the external GPU runner in the worker's tests. It speaks the
// runner protocol (n as u64 LE, then a and b as f32 LE on stdin; 4n bytes of
// f32 LE sums on stdout) and misbehaves as FAKE_RUNNER_MODE asks:
//   correct (default), wrong (sums + 1), near (2.0 becomes 2.0000002),
//   nan, inf, short (4n - 1 bytes), long (4n + 4 bytes), empty (exit 0, no
//   output), fail (a stderr line, exit 1), noisy (stderr text, correct output),
//   kill (dies by SIGKILL), ignore-input (exits at once without reading),
//   badutf8 (invalid UTF-8 on stderr, exit 3).
// FAKE_RUNNER_DELAY_MS delays the answer after the input has been read;
// FAKE_RUNNER_DELAY_MS_<n> instead, when set, for vectors of n elements.
// With FAKE_RUNNER_PROBE_OK set, the worker's start-up probe (a = [1.5, -2],
// b = [2, 4]) is answered correctly and at once whatever the mode.
// FAKE_RUNNER_LOG names a file that gets one line per run:
// "run <mode> <pid> <number of inherited descriptors beyond 0, 1 and 2>".
// FAKE_RUNNER_ENV names a file that gets the runner's environment, one
// variable a line. Mode escapes writes terminal escape sequences to stderr
// and exits 1. FAKE_RUNNER_BUSY_DIR names a folder where each run but the
// probe keeps a file "run-<pid>" while it works, and appends to "busy" the
// number of such files it saw there at its start: how many runners worked
// at once.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string read_all_stdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      std::perror("read");
      std::exit(70);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

void write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) std::exit(71);
    off += static_cast<size_t>(n);
  }
}

uint32_t le32(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(s[off + i])) << (8 * i);
  return v;
}

void put_le32(std::string& out, float f) {
  uint32_t v = std::bit_cast<uint32_t>(f);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Open descriptors other than the three standard streams.
int inherited_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd > 2 && fd != ::dirfd(dir)) ++count;
  }
  ::closedir(dir);
  return count;
}

// Entries of `dir` whose names start with `prefix`.
int count_entries(const char* dir_path, const std::string& prefix) {
  DIR* dir = ::opendir(dir_path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::string(entry->d_name).rfind(prefix, 0) == 0) ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

int main() {
  const char* mode_env = std::getenv("FAKE_RUNNER_MODE");
  const std::string mode = mode_env ? mode_env : "correct";
  if (const char* log = std::getenv("FAKE_RUNNER_LOG")) {
    const int inherited = inherited_descriptors();
    if (FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "run %s %d %d\n", mode.c_str(), static_cast<int>(::getpid()), inherited);
      std::fclose(f);
    }
  }
  if (const char* env_file = std::getenv("FAKE_RUNNER_ENV")) {
    if (FILE* f = std::fopen(env_file, "w")) {
      for (char** e = environ; *e != nullptr; ++e) std::fprintf(f, "%s\n", *e);
      std::fclose(f);
    }
  }
  if (mode == "ignore-input") return 0;

  const std::string in = read_all_stdin();
  if (in.size() < 8) {
    std::fprintf(stderr, "short request\n");
    return 2;
  }
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  if (in.size() != 8 + 8 * n) {
    std::fprintf(stderr, "request of %zu bytes for n=%llu\n", in.size(),
                 static_cast<unsigned long long>(n));
    return 2;
  }
  const bool probe =
      n == 2 && in.substr(8) == std::string("\0\0\xc0\x3f\0\0\0\xc0\0\0\0\x40\0\0\x80\x40", 16);
  if (probe && std::getenv("FAKE_RUNNER_PROBE_OK") != nullptr) {
    write_all(1, std::string("\0\0\x60\x40\0\0\0\x40", 8));
    return 0;
  }
  std::string busy_file;
  if (const char* busy = std::getenv("FAKE_RUNNER_BUSY_DIR")) {
    busy_file = std::string(busy) + "/run-" + std::to_string(::getpid());
    if (FILE* f = std::fopen(busy_file.c_str(), "w")) std::fclose(f);
    if (FILE* f = std::fopen((std::string(busy) + "/busy").c_str(), "a")) {
      std::fprintf(f, "%d\n", count_entries(busy, "run-"));
      std::fclose(f);
    }
  }
  const char* delay = std::getenv(("FAKE_RUNNER_DELAY_MS_" + std::to_string(n)).c_str());
  if (delay == nullptr) delay = std::getenv("FAKE_RUNNER_DELAY_MS");
  if (delay != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay)));
  }

  std::string out;
  for (uint64_t i = 0; i < n; ++i) {
    float a = std::bit_cast<float>(le32(in, 8 + 4 * i));
    float b = std::bit_cast<float>(le32(in, 8 + 4 * n + 4 * i));
    float s = a + b;
    if (mode == "wrong") s += 1.0f;
    if (mode == "near" && s == 2.0f) s = std::nextafter(2.0f, 3.0f);
    if (mode == "nan" && i == n - 1) s = std::numeric_limits<float>::quiet_NaN();
    if (mode == "inf" && i == 0) s = std::numeric_limits<float>::infinity();
    put_le32(out, s);
  }
  if (mode == "short") out.pop_back();
  if (mode == "long") out.append(4, '\0');
  if (mode == "empty") out.clear();
  if (mode == "fail") {
    write_all(2, "runner broke: no CUDA device\n");
    return 1;
  }
  if (mode == "escapes") {
    write_all(2, "\x1b]0;owned\x07\x1b[2Jgone\xc2\x9b\r\n");
    return 1;
  }
  if (mode == "badutf8") {
    write_all(2, "bad \xff byte\n");
    return 3;
  }
  if (mode == "kill") ::raise(SIGKILL);
  if (mode == "noisy") write_all(2, "warming up the device\n");
  if (!busy_file.empty()) ::unlink(busy_file.c_str());
  write_all(1, out);
  return 0;
}
