/*
 * Moves data between a JSON object and a caller's table of fields, where a field gives a name, a
 * type and an untyped target pointer. Decoding runs from text through Document to the members;
 * find_field picks the table entry and assign checks the JSON type and stores a converted copy.
 * The first error ends decoding, and fields stored before it keep their new values. write_record
 * goes the other way, in table order. Both directions cast target according to type, so the two
 * must agree in the table.
 */
#include "vorn/json_record.h"

#include <vector>

#include "vorn/numbers.h"

namespace vorn::json {
namespace {

inline char ascii_upper(unsigned char c) {
  return static_cast<char>((c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c);
}

// Folds one character of a key the way Go's encoding/json does (upper case
// of the lower case). Returns the ASCII letter it folds to, or 0 when it folds
// to nothing ASCII; `*len` receives its byte length.
inline char fold_to_ascii(const unsigned char* p, size_t avail, size_t* len) {
  if (p[0] < 0x80) {
    *len = 1;
    return ascii_upper(p[0]);
  }
  if (avail >= 2 && p[0] == 0xC5 && p[1] == 0xBF) {  // U+017F long s
    *len = 2;
    return 'S';
  }
  if (avail >= 2 && p[0] == 0xC4 && (p[1] == 0xB0 || p[1] == 0xB1)) {  // U+0130, U+0131
    *len = 2;
    return 'I';
  }
  if (avail >= 3 && p[0] == 0xE2 && p[1] == 0x84 && p[2] == 0xAA) {  // U+212A Kelvin sign
    *len = 3;
    return 'K';
  }
  *len = 1;
  return 0;
}

// The exact pass covers the whole table before folding is tried, so an exact name wins over an
// earlier folded one. With fields ID and id, the key id finds the second, while Id falls to the
// first.
const Field* find_field(std::string_view key, std::span<const Field> fields) {
  for (const Field& f : fields) {
    if (f.name == key) return &f;
  }
  for (const Field& f : fields) {
    if (key_matches_fold(key, f.name)) return &f;
  }
  return nullptr;
}

// The middle member is the parser's Error, left at its default because the text itself was read
// without fault.
DecodeResult fail(DecodeError e, std::string_view member) {
  return DecodeResult{e, {}, member};
}

// Writes to out only on success, so a refused number leaves the caller's slot as it was.
DecodeError read_float(const Value& v, float* out) {
  if (!v.is_number()) return DecodeError::kWrongType;
  std::optional<float> f = read_float32_nearest(v.number_text());
  if (!f) return DecodeError::kOutOfRange;
  *out = *f;
  return DecodeError::kNone;
}

// Null is settled before the type switch. It empties optionals and lists, is stored as its own
// text for kRaw, and leaves strings, numbers and booleans at their previous value while still
// reporting success.
DecodeError assign(const Field& f, const Value& v) {
  if (v.is_null()) {
    switch (f.type) {
      case FieldType::kOptionalString:
        static_cast<std::optional<std::string>*>(f.target)->reset();
        break;
      case FieldType::kStringList:
        static_cast<std::vector<std::string>*>(f.target)->clear();
        break;
      case FieldType::kRaw:
        static_cast<std::string*>(f.target)->assign(v.raw());
        break;
      case FieldType::kFloat32List:
        static_cast<std::vector<float>*>(f.target)->clear();
        break;
      case FieldType::kOptionalFloat32List:
        static_cast<std::vector<std::optional<float>>*>(f.target)->clear();
        break;
      default:
        break;
    }
    return DecodeError::kNone;
  }
  switch (f.type) {
    case FieldType::kString:
      if (!v.is_string()) return DecodeError::kWrongType;
      static_cast<std::string*>(f.target)->assign(v.string_value());
      return DecodeError::kNone;
    case FieldType::kOptionalString:
      if (!v.is_string()) return DecodeError::kWrongType;
      static_cast<std::optional<std::string>*>(f.target)->emplace(v.string_value());
      return DecodeError::kNone;
    case FieldType::kInt64: {
      if (!v.is_number()) return DecodeError::kWrongType;
      std::string_view text = v.number_text();
      // Judged by spelling, not by value: 1.0 and 1e3 are refused although both are whole numbers.
      if (text.find_first_of(".eE") != std::string_view::npos) return DecodeError::kNotInteger;
      std::optional<int64_t> n = parse_int64(text);
      if (!n) return DecodeError::kOutOfRange;
      *static_cast<int64_t*>(f.target) = *n;
      return DecodeError::kNone;
    }
    case FieldType::kUint32:
    case FieldType::kUint64: {
      if (!v.is_number()) return DecodeError::kWrongType;
      std::string_view text = v.number_text();
      if (text.find_first_of(".eE") != std::string_view::npos) return DecodeError::kNotInteger;
      std::optional<uint64_t> n = parse_uint64(text);
      if (!n) return DecodeError::kOutOfRange;
      if (f.type == FieldType::kUint64) {
        *static_cast<uint64_t*>(f.target) = *n;
      } else {
        // The 64-bit result isn't narrowed, which would turn 4294967296 into 0; the text is parsed
        // again against the smaller range.
        std::optional<uint32_t> small = parse_uint32(text);
        if (!small) return DecodeError::kOutOfRange;
        *static_cast<uint32_t*>(f.target) = *small;
      }
      return DecodeError::kNone;
    }
    case FieldType::kBool:
      if (!v.is_bool()) return DecodeError::kWrongType;
      *static_cast<bool*>(f.target) = v.as_bool();
      return DecodeError::kNone;
    case FieldType::kRaw:
      static_cast<std::string*>(f.target)->assign(v.raw());
      return DecodeError::kNone;
    case FieldType::kStringList: {
      if (!v.is_array()) return DecodeError::kWrongType;
      auto* out = static_cast<std::vector<std::string>*>(f.target);
      // Old contents go before the elements are checked, so a wrong type midway leaves the list
      // with the strings read so far. A null element becomes an empty string to keep positions
      // aligned.
      out->clear();
      out->reserve(v.size());
      for (const Value& e : v.elements()) {
        if (e.is_null()) {
          out->emplace_back();
        } else if (e.is_string()) {
          out->emplace_back(e.string_value());
        } else {
          return DecodeError::kWrongType;
        }
      }
      return DecodeError::kNone;
    }
    case FieldType::kFloat32List: {
      if (!v.is_array()) return DecodeError::kWrongType;
      auto* out = static_cast<std::vector<float>*>(f.target);
      // Sized up front from the element count, so the index below stays in range. A null keeps the
      // 0.0 already in its slot: [1,null,2] gives 1, 0, 2. The optional list below keeps nullopt
      // there instead.
      out->assign(v.size(), 0.0f);
      size_t i = 0;
      for (const Value& e : v.elements()) {
        if (!e.is_null()) {
          DecodeError err = read_float(e, &(*out)[i]);
          if (err != DecodeError::kNone) return err;
        }
        ++i;
      }
      return DecodeError::kNone;
    }
    case FieldType::kOptionalFloat32List: {
      if (!v.is_array()) return DecodeError::kWrongType;
      auto* out = static_cast<std::vector<std::optional<float>>*>(f.target);
      out->assign(v.size(), std::nullopt);
      size_t i = 0;
      for (const Value& e : v.elements()) {
        if (!e.is_null()) {
          float x = 0;
          DecodeError err = read_float(e, &x);
          if (err != DecodeError::kNone) return err;
          (*out)[i] = x;
        }
        ++i;
      }
      return DecodeError::kNone;
    }
  }
  // Reached when f.type matches none of the cases above.
  return DecodeError::kWrongType;
}

}  // namespace

// Walks both strings with separate indexes, because one folded character of key may take up to
// three bytes. The Kelvin sign followed by ey is five bytes and matches key, ending at i = 5 and j
// = 3. Both must be used up, so a mere prefix doesn't match.
bool key_matches_fold(std::string_view key, std::string_view name) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  size_t n = key.size();
  size_t i = 0, j = 0;
  while (i < n && j < name.size()) {
    size_t len = 1;
    char folded = fold_to_ascii(p + i, n - i, &len);
    if (folded == 0 || folded != ascii_upper(static_cast<unsigned char>(name[j]))) return false;
    i += len;
    ++j;
  }
  return i == n && j == name.size();
}

DecodeResult decode_record(const Value& value, std::span<const Field> fields,
                           const DecodeOptions& options) {
  // A null record counts as success and leaves the fields untouched.
  if (value.is_null()) return DecodeResult{};
  if (!value.is_object()) return fail(DecodeError::kNotObject, {});
  // The name each field was first matched by; empty until then (no field has
  // an empty name, so no key matches one as "").
  std::vector<std::string_view> matched_by;
  if (options.refuse_folded_collisions) matched_by.resize(fields.size());
  for (const Member& m : value.members()) {
    const Field* f = find_field(m.key, fields);
    if (f == nullptr) {
      if (options.allow_unknown) continue;
      return fail(DecodeError::kUnknownMember, {});
    }
    if (options.refuse_folded_collisions) {
      // f points into fields, so the difference is its index in the table and in matched_by.
      std::string_view& first = matched_by[static_cast<size_t>(f - fields.data())];
      if (first.empty()) {
        first = m.key;
      } else if (first != m.key) {
        // Repeating the same spelling is allowed and the last value wins, but id followed by ID is
        // refused. Without this option, both would write the same field in turn.
        return fail(DecodeError::kAmbiguousMember, f->name);
      }
    }
    DecodeError err = assign(*f, m.value);
    if (err != DecodeError::kNone) return fail(err, f->name);
  }
  return DecodeResult{};
}

// Each table entry is written, with empty optionals as null, so the output's members don't depend
// on the values.
void write_record(Writer& w, std::span<const Field> fields) {
  w.begin_object();
  for (const Field& f : fields) {
    w.key(f.name);
    switch (f.type) {
      case FieldType::kString:
        w.string(*static_cast<const std::string*>(f.target));
        break;
      case FieldType::kOptionalString: {
        const auto* s = static_cast<const std::optional<std::string>*>(f.target);
        if (*s) {
          w.string(**s);
        } else {
          w.null();
        }
        break;
      }
      case FieldType::kInt64:
        w.int64(*static_cast<const int64_t*>(f.target));
        break;
      case FieldType::kUint32:
        w.uint64(*static_cast<const uint32_t*>(f.target));
        break;
      case FieldType::kUint64:
        w.uint64(*static_cast<const uint64_t*>(f.target));
        break;
      case FieldType::kBool:
        w.boolean(*static_cast<const bool*>(f.target));
        break;
      case FieldType::kRaw:
        // Copied out unchecked, so the string must already hold one complete JSON value, as assign
        // stores it from raw().
        w.raw(*static_cast<const std::string*>(f.target));
        break;
      case FieldType::kStringList:
        w.begin_array();
        for (const std::string& s : *static_cast<const std::vector<std::string>*>(f.target)) {
          w.string(s);
        }
        w.end_array();
        break;
      case FieldType::kFloat32List:
        w.begin_array();
        for (float x : *static_cast<const std::vector<float>*>(f.target)) {
          w.number_text(format_result_number(x));
        }
        w.end_array();
        break;
      case FieldType::kOptionalFloat32List:
        w.begin_array();
        for (const std::optional<float>& x :
             *static_cast<const std::vector<std::optional<float>>*>(f.target)) {
          if (x) {
            w.number_text(format_result_number(*x));
          } else {
            w.null();
          }
        }
        w.end_array();
        break;
    }
  }
  w.end_object();
}

// doc may die on return because assign copies strings into the targets and the reported member
// name views the field table. A failed parse is reported as kSyntax whatever its cause; the Error
// beside it carries the exact code, such as kTooDeep.
DecodeResult decode_record(std::string_view text, std::span<const Field> fields,
                           const DecodeOptions& options) {
  Document doc;
  ParseOptions parse_options;
  parse_options.max_depth = options.max_depth;
  Error err = doc.Parse(text, parse_options);
  if (!err.ok()) return DecodeResult{DecodeError::kSyntax, err, {}};
  return decode_record(doc.root(), fields, options);
}

}  // namespace vorn::json
