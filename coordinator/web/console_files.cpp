#include "console_files.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "console_assets.h"

namespace vorn::coordinator {

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

struct ServedFile {
  std::string_view path;  // as requested
  std::string_view name;  // as compiled in
  std::string_view contentType;
};

constexpr ServedFile kServed[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
    {"/assets/chart.min.js", "chart.min.js", "text/javascript; charset=utf-8"},
};

void addSecurityHeaders(http::Response& res) {
  res.headers.set("Content-Security-Policy", kContentSecurityPolicy);
  res.headers.set("Referrer-Policy", "no-referrer");
  res.headers.set("X-Content-Type-Options", "nosniff");
}

http::Response plainText(int status, std::string_view text) {
  http::Response res;
  res.status = status;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = std::string(text);
  return res;
}

std::optional<std::string_view> findBody(std::string_view name) {
  for (const auto& f : console::embeddedFiles()) {
    if (f.name == name) return f.body;
  }
  return std::nullopt;
}

struct ByteRange {
  std::size_t start = 0;
  std::size_t length = 0;
};

enum class RangeOutcome {
  kWhole,          // no usable Range header: send the file
  kRanges,         // send these parts
  kUnsatisfiable,  // no range overlaps the file
  kMalformed,      // a byte-range set that does not parse
};

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only plain decimal digits count; signs, blanks and overflow make it fail.
std::optional<std::uint64_t> parseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A part of a multipart reply costs more than this beyond its bytes (the
// boundary line and two header lines, some 150 bytes); ranges closer than
// that travel cheaper as one.
constexpr std::size_t kPartOverhead = 100;

// Many small or overlapping ranges would make a reply many times the file's
// size: overlapping ones and those separated by less than a part's overhead
// are merged, in ascending order.
void coalesce(std::vector<ByteRange>* ranges) {
  std::sort(ranges->begin(), ranges->end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const ByteRange& r : *ranges) {
    if (!merged.empty() && r.start <= merged.back().start + merged.back().length + kPartOverhead) {
      ByteRange& m = merged.back();
      m.length = std::max(m.start + m.length, r.start + r.length) - m.start;
    } else {
      merged.push_back(r);
    }
  }
  *ranges = std::move(merged);
}

RangeOutcome parseRanges(std::string_view header, std::size_t size, std::vector<ByteRange>* out) {
  constexpr std::string_view kUnit = "bytes=";
  // Another unit, or no unit at all, is a header we do not understand: ignore it.
  if (header.substr(0, kUnit.size()) != kUnit) return RangeOutcome::kWhole;
  std::string_view set = header.substr(kUnit.size());
  bool missed = false;
  while (true) {
    std::size_t comma = set.find(',');
    std::string_view spec = trimSpace(set.substr(0, comma));
    if (!spec.empty()) {
      std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeOutcome::kMalformed;
      std::string_view first = trimSpace(spec.substr(0, dash));
      std::string_view last = trimSpace(spec.substr(dash + 1));
      if (first.empty()) {
        // "-N": the last N bytes.
        auto n = parseCount(last);
        if (!n) return RangeOutcome::kMalformed;
        if (*n == 0 || size == 0) {
          missed = true;
        } else {
          std::size_t take = *n < size ? static_cast<std::size_t>(*n) : size;
          out->push_back({size - take, take});
        }
      } else {
        auto start = parseCount(first);
        if (!start) return RangeOutcome::kMalformed;
        std::optional<std::uint64_t> end;
        if (!last.empty()) {
          end = parseCount(last);
          if (!end || *end < *start) return RangeOutcome::kMalformed;
        }
        if (*start >= size) {
          missed = true;
        } else {
          std::uint64_t stop = end && *end < size ? *end : size - 1;
          out->push_back(
              {static_cast<std::size_t>(*start), static_cast<std::size_t>(stop - *start + 1)});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (out->empty()) return missed ? RangeOutcome::kUnsatisfiable : RangeOutcome::kWhole;
  // More bytes asked for than the file holds is a confused or hostile client;
  // the whole file is the cheaper answer.
  std::uint64_t total = 0;
  for (const auto& r : *out) total += r.length;
  if (total > size) return RangeOutcome::kWhole;
  coalesce(out);
  return RangeOutcome::kRanges;
}

std::string contentRange(const ByteRange& r, std::size_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string randomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  out.reserve(60);
  while (out.size() < 60) {
    unsigned v = rd();
    for (int i = 0; i < 8 && out.size() < 60; ++i, v >>= 4) out.push_back(kHex[v & 0xf]);
  }
  return out;
}

http::Response serveFile(const http::Request& r, const ServedFile& file, std::string_view body) {
  http::Response res;
  res.headers.set("Content-Type", file.contentType);
  res.headers.set("Accept-Ranges", "bytes");

  std::vector<ByteRange> ranges;
  RangeOutcome outcome = RangeOutcome::kWhole;
  std::string_view range = r.headers.get("Range");
  if (!range.empty() && !r.headers.has("If-Range")) {
    outcome = parseRanges(range, body.size(), &ranges);
  }

  switch (outcome) {
    case RangeOutcome::kWhole:
      res.body = std::string(body);
      return res;
    case RangeOutcome::kUnsatisfiable:
    case RangeOutcome::kMalformed: {
      http::Response bad = plainText(416, outcome == RangeOutcome::kUnsatisfiable
                                              ? "invalid range: failed to overlap\n"
                                              : "invalid range\n");
      bad.headers.set("Content-Range", "bytes */" + std::to_string(body.size()));
      return bad;
    }
    case RangeOutcome::kRanges:
      break;
  }

  res.status = 206;
  if (ranges.size() == 1) {
    res.headers.set("Content-Range", contentRange(ranges[0], body.size()));
    res.body = std::string(body.substr(ranges[0].start, ranges[0].length));
    return res;
  }
  std::string boundary = randomBoundary();
  std::string parts;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    parts += i == 0 ? "--" : "\r\n--";
    parts += boundary;
    parts += "\r\nContent-Range: " + contentRange(ranges[i], body.size());
    parts += "\r\nContent-Type: ";
    parts += file.contentType;
    parts += "\r\n\r\n";
    parts += body.substr(ranges[i].start, ranges[i].length);
    // Never more than the whole file: past that, the file itself is cheaper.
    if (parts.size() > body.size()) {
      res.status = 200;
      res.body = std::string(body);
      return res;
    }
  }
  parts += "\r\n--" + boundary + "--\r\n";
  if (parts.size() > body.size()) {
    res.status = 200;
    res.body = std::string(body);
    return res;
  }
  res.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  res.body = std::move(parts);
  return res;
}

http::Response route(const http::Request& r) {
  if (r.path == "/index.html") {
    http::Response res;
    res.status = 301;
    res.headers.set("Location", r.query.empty() ? std::string("./") : "./?" + r.query);
    return res;
  }
  for (const auto& file : kServed) {
    if (r.path != file.path) continue;
    if (auto body = findBody(file.name)) return serveFile(r, file, *body);
    break;
  }
  return plainText(404, "404 page not found\n");
}

}  // namespace

http::Response dashboardFiles(const http::Request& r) {
  http::Response res = route(r);
  addSecurityHeaders(res);
  return res;
}

}  // namespace vorn::coordinator
