// Fuzz target for the JSON core: the reader never crashes and agrees with the
// validator, every accessor stays inside the input, and the canonical form is
// a fixed point that compaction does not change.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/canonical_json.h"
#include "vorn/json.h"
#include "vorn/json_record.h"
#include "vorn/json_writer.h"
#include "vorn/numbers.h"
#include "vorn/workload.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The test compares addresses, not contents, so a view of equal text stored elsewhere fails; an
// empty view at the very end of `whole` passes.
bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// Visits every value below the root with an explicit stack instead of recursion, so deeply nested
// input cannot exhaust the call stack here. `text` must be the buffer the values point into.
void Walk(const vorn::json::Value& root, std::string_view text) {
  std::vector<vorn::json::Value> todo{root};
  while (!todo.empty()) {
    vorn::json::Value v = todo.back();
    todo.pop_back();
    Check(Inside(v.raw(), text));
    switch (v.type()) {
      case vorn::json::Type::kArray: {
        size_t n = 0;
        for (vorn::json::Value e : v.elements()) {
          todo.push_back(e);
          ++n;
        }
        Check(n == v.size());
        break;
      }
      case vorn::json::Type::kObject: {
        size_t n = 0;
        for (const vorn::json::Member& m : v.members()) {
          // Only presence is checked: were a key repeated, find could return just one of its
          // members, not necessarily this one.
          Check(v.find(m.key).has_value());
          todo.push_back(m.value);
          ++n;
        }
        Check(n == v.size());
        break;
      }
      case vorn::json::Type::kNumber: {
        std::string_view lit = v.number_text();
        Check(lit == v.raw());
        (void)vorn::read_float32_nearest(lit);
        (void)vorn::read_float32_via_double(lit);
        (void)vorn::parse_int64(lit);
        (void)vorn::parse_uint64(lit);
        // A literal that parse_double turns down is skipped. For the rest, formatting must keep
        // enough digits to read back as the same double.
        if (std::optional<double> d = vorn::parse_double(lit)) {
          Check(vorn::parse_double(vorn::format_result_number(*d)) == *d);
        }
        break;
      }
      case vorn::json::Type::kString: {
        std::string quoted;
        vorn::json::append_string(quoted, v.string_value());
        vorn::json::Document again;
        Check(again.Parse(quoted).ok());
        Check(again.root().string_value() == v.string_value());
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  vorn::json::Document doc;
  vorn::json::Error err = doc.Parse(text);
  Check(err.ok() == vorn::json::is_valid(text));
  // The offset may equal size, the position just past the last byte, where input that is cut short
  // can fail.
  Check(err.ok() || err.offset <= size);

  std::string canonical;
  Check(vorn::canonicalJSON(text, &canonical).ok() == err.ok());

  std::string compacted;
  Check(vorn::json::append_compacted(compacted, text) == err.ok());

  if (err.ok()) {
    // Inside compares addresses, so the bounds come from the document's own text, which holds
    // whether or not Parse copied the input.
    Walk(doc.root(), doc.text());

    std::string twice;
    Check(vorn::canonicalJSON(canonical, &twice).ok());
    Check(twice == canonical);

    // Compaction may change only the spelling, so both routes to the canonical form must meet in
    // the same bytes.
    std::string from_compacted;
    Check(vorn::canonicalJSON(compacted, &from_compacted).ok());
    Check(from_compacted == canonical);
  }

  // The record decoder and the workload checks never crash on any input.
  std::string s;
  // The fields below point at these locals, one for each kind of target, so the locals must
  // outlive the decode call. Their values are not examined.
  std::optional<std::string> os;
  int64_t i = 0;
  std::vector<std::optional<float>> fl;
  std::vector<std::string> sl;
  const vorn::json::Field fields[] = {vorn::json::field("input", &os),
                                      vorn::json::field("iterations", &i),
                                      vorn::json::field("a", &fl), vorn::json::field("tags", &sl),
                                      vorn::json::raw_field("payload", &s)};
  vorn::json::DecodeOptions lenient;
  lenient.allow_unknown = true;
  (void)vorn::json::decode_record(text, fields, lenient);
  vorn::CreateTaskRequest req;
  // The parity of the size picks the kind, so both validators are reached without spending input
  // bytes: 7 bytes give vector_add_f32, 8 give sha256_batch.
  req.kind = size % 2 ? "vector_add_f32" : "sha256_batch";
  req.payload = std::string(text);
  (void)vorn::validateTask(&req);
  (void)vorn::verifyResult("vector_add_f32", text, text);
  return 0;
}
