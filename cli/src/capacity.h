// What the online workers can run, read once before a submission, so that
// `vorn submit` can warn about tasks that would wait in the queue for ever
// (vector_add_f32 defaults to the GPU, which a network of CPU-only workers
// never offers).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api.h"

namespace vorn::cli {

class Capacity {
 public:
  // Reads GET /v1/workers?online=true to its last page; nullopt when it
  // could not (the submission itself then reports why).
  static std::optional<Capacity> read(Api& api);
  explicit Capacity(std::vector<std::set<std::string>> workers) : workers_(std::move(workers)) {}

  // True when some online worker announces the kind and the device ("either"
  // takes either); an unknown kind counts as runnable (the coordinator
  // refuses it anyway). An empty device means the kind's default.
  bool runnable(std::string_view kind, std::string_view device) const;

  // The device a task of `kind` asks for when it names none ("" when the
  // kind is unknown).
  static std::string default_device(std::string_view kind);

 private:
  std::vector<std::set<std::string>> workers_;
};

}  // namespace vorn::cli
