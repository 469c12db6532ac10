/*
 * Adds two float vectors by way of an external program: the inputs are checked, encoded as bytes
 * and handed to a single process run, whose output is decoded only after a completed run with a
 * successful exit. The first check that fails decides the error, and no partial result is
 * returned.
 */
#include "gpu_runner.h"

#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "process.h"
#include "vorn/text.h"

namespace vorn::worker {
namespace {

void append_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t read_le32(const char* p) {
  uint32_t v = 0;
  // The step through uint8_t prevents sign extension: where char is signed, byte 0x80 would
  // otherwise widen to 0xFFFFFF80 and set the higher bits too.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

}  // namespace

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string encode_gpu_request(std::span<const float> a, std::span<const float> b) {
  std::string req;
  req.reserve(8 + 4 * (a.size() + b.size()));
  // Only the length of a is sent; the size check in run_gpu_vector_add makes it hold for b as
  // well.
  uint64_t n = a.size();
  for (int i = 0; i < 8; ++i) req.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  for (float x : a) append_le32(req, std::bit_cast<uint32_t>(x));
  for (float x : b) append_le32(req, std::bit_cast<uint32_t>(x));
  return req;
}

Result<std::vector<float>> run_gpu_vector_add(const std::string& path, std::span<const float> a,
                                              std::span<const float> b) {
  if (!is_regular_file(path)) return Error("VORN CUDA runtime unavailable");
  if (a.empty() || a.size() != b.size()) return Error("Invalid GPU input");

  const std::string request = encode_gpu_request(a, b);
  ProcessRequest spawn;
  spawn.program = path;
  spawn.input = request;
  ProcessResult run = run_process(spawn);
  switch (run.stage) {
    case ProcessResult::Stage::kSpawn:
      return Error("Failed to launch VORN CUDA runtime", {os_error_text(run.err)});
    case ProcessResult::Stage::kWrite:
    case ProcessResult::Stage::kCollect:
      return os_error(run.err);
    case ProcessResult::Stage::kDone:
      break;
  }
  if (!run.exited_ok()) return Error("CUDA runtime failed: " + utf8_lossy(run.err_text));

  const size_t n = a.size();
  // This must precede the loop, which reads four bytes per element without further bounds checks.
  if (run.out.size() != 4 * n) return Error("Invalid CUDA output size");
  std::vector<float> sums;
  sums.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    float v = std::bit_cast<float>(read_le32(run.out.data() + 4 * i));
    if (!std::isfinite(v)) return Error("Invalid GPU result");
    sums.push_back(v);
  }
  return sums;
}

}  // namespace vorn::worker
