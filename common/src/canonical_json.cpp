#include "vorn/canonical_json.h"

#include <algorithm>
#include <vector>

#include "json_internal.h"
#include "vorn/json_writer.h"

namespace vorn {
namespace {

using json::Type;
using json::detail::Node;
using json::detail::Store;

struct Key {
  std::string_view text;
  uint32_t node;  // the key's node; the value follows it
};

// One open container. Arrays walk their nodes; objects walk their surviving
// members, sorted, in a range of a scratch vector shared by all frames.
struct Frame {
  bool object;
  bool first;
  uint32_t next, end;         // array: next element node, index past the array
  size_t member, stop, base;  // object: members [member, stop); scratch size to restore
};

class CanonicalWriter {
 public:
  CanonicalWriter(const Store& store, std::string& out) : s_(store), out_(out) {}

  void Write(uint32_t root) {
    Enter(root);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (!f.object) {
        if (f.next == f.end) {
          out_ += ']';
          stack_.pop_back();
          continue;
        }
        if (!f.first) out_ += ',';
        f.first = false;
        uint32_t i = f.next;
        f.next = s_.next_index(i);
        Enter(i);  // may invalidate f
      } else {
        if (f.member == f.stop) {
          out_ += '}';
          keys_.resize(f.base);
          stack_.pop_back();
          continue;
        }
        if (!f.first) out_ += ',';
        f.first = false;
        Key k = keys_[f.member++];
        json::append_string(out_, k.text);
        out_ += ':';
        Enter(k.node + 1);
      }
    }
  }

 private:
  // Writes a scalar, or opens a container as a new frame.
  void Enter(uint32_t i) {
    const Node& n = s_.nodes[i];
    switch (n.type) {
      case Type::kNumber:
        out_.append(s_.text, n.begin, n.end - n.begin);
        return;
      case Type::kString:
        json::append_string(out_, s_.string_of(i));
        return;
      case Type::kBool:
        out_ += n.flags ? "true" : "false";
        return;
      case Type::kNull:
        out_ += "null";
        return;
      case Type::kArray:
        out_ += '[';
        stack_.push_back(Frame{false, true, i + 1, n.b, 0, 0, 0});
        return;
      case Type::kObject: {
        out_ += '{';
        size_t base = keys_.size();
        for (uint32_t k = i + 1; k < n.b; k = s_.next_index(k + 1)) {
          keys_.push_back(Key{s_.string_of(k), k});
        }
        auto first = keys_.begin() + static_cast<std::ptrdiff_t>(base);
        std::stable_sort(first, keys_.end(),
                         [](const Key& x, const Key& y) { return x.text < y.text; });
        // Of repeated keys the last occurrence survives; the stable sort made
        // it the last of its run.
        size_t w = base;
        for (size_t r = base; r < keys_.size(); ++r) {
          if (r + 1 < keys_.size() && keys_[r + 1].text == keys_[r].text) continue;
          keys_[w++] = keys_[r];
        }
        keys_.resize(w);
        stack_.push_back(Frame{true, true, 0, 0, base, w, base});
        return;
      }
    }
  }

  const Store& s_;
  std::string& out_;
  std::vector<Frame> stack_;
  std::vector<Key> keys_;
};

}  // namespace

void append_canonical(std::string& out, const json::Value& value) {
  const Store* store = json::detail::ValueAccess::store(value);
  if (store == nullptr) {
    out += "null";
    return;
  }
  CanonicalWriter(*store, out).Write(json::detail::ValueAccess::index(value));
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
