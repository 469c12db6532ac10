#include "vorn/canonical_json.h"

#include <algorithm>
#include <vector>

#include "vorn/json_writer.h"

namespace vorn {
namespace {

// One open container. Objects keep their surviving members, sorted, in a
// range of a scratch vector shared by all frames.
struct Frame {
  bool object;
  bool first;
  json::ElementIterator it, end;
  size_t next, stop, base;  // object: members [next, stop); scratch size to restore is base
};

void write_scalar(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      out += "null";
      break;
    case json::Type::kBool:
      out += v.as_bool() ? "true" : "false";
      break;
    case json::Type::kNumber:
      out += v.number_text();
      break;
    case json::Type::kString:
      json::append_string(out, v.string_value());
      break;
    default:
      break;
  }
}

}  // namespace

void append_canonical(std::string& out, const json::Value& root) {
  std::vector<Frame> stack;
  std::vector<json::Member> scratch;

  // Writes `v`, or opens it as a new frame when it is a container.
  auto enter = [&](const json::Value& v) {
    if (v.is_array()) {
      out += '[';
      auto elements = v.elements();
      stack.push_back(Frame{false, true, elements.begin(), elements.end(), 0, 0, 0});
    } else if (v.is_object()) {
      out += '{';
      size_t base = scratch.size();
      for (const json::Member& m : v.members()) scratch.push_back(m);
      auto first = scratch.begin() + static_cast<std::ptrdiff_t>(base);
      std::stable_sort(first, scratch.end(),
                       [](const json::Member& x, const json::Member& y) { return x.key < y.key; });
      // Of repeated keys the last occurrence survives; stable order makes it the last of its run.
      size_t w = base;
      for (size_t r = base; r < scratch.size(); ++r) {
        if (r + 1 < scratch.size() && scratch[r + 1].key == scratch[r].key) continue;
        scratch[w++] = scratch[r];
      }
      scratch.resize(w);
      stack.push_back(Frame{true, true, {}, {}, base, w, base});
    } else {
      write_scalar(out, v);
    }
  };

  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (!f.object) {
      if (f.it == f.end) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (!f.first) out += ',';
      f.first = false;
      json::Value v = *f.it;
      ++f.it;
      enter(v);
    } else {
      if (f.next == f.stop) {
        out += '}';
        scratch.resize(f.base);
        stack.pop_back();
        continue;
      }
      if (!f.first) out += ',';
      f.first = false;
      json::Member m = scratch[f.next++];
      json::append_string(out, m.key);
      out += ':';
      enter(m.value);
    }
  }
}

json::Error canonicalJSON(std::string_view text, std::string* out, uint32_t max_depth) {
  json::Document doc;
  json::ParseOptions options;
  options.max_depth = max_depth;
  json::Error err = doc.Parse(text, options);
  if (!err.ok()) return err;
  out->clear();
  out->reserve(text.size());
  append_canonical(*out, doc.root());
  return err;
}

}  // namespace vorn
