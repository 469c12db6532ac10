// GCC sees the parser's optional Content-Length as maybe uninitialized once
// put() is inlined here; it is set before every read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "http/request_reader.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <ctime>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vorn::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kIdleBufferKeep = 4096;
// The first bytes of every connection's read buffer are not charged to the
// budget (the connection limit bounds them), so a small request such as a
// health check gets through however full the budget is.
constexpr std::size_t kFreeBufferBytes = 4096;

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view httpDate() {
  // The returned view points into this thread's buffer and is overwritten when a later second is
  // formatted, so callers copy it at once. Starting cached_at at 0 makes the first call format the
  // text.
  thread_local std::time_t cached_at = 0;
  thread_local char text[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_at = now;
  }
  return std::string_view(text, len);
}

bool bodyForbidden(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The body's length is only known when "chunked" is the final coding and
// appears once; anything else cannot be framed and is refused.
bool chunkedLast(const bhttp::fields& fields) {
  // Codings are gathered over all Transfer-Encoding fields in order, as repeated fields form one
  // list. "gzip, chunked" passes; "chunked, gzip" fails on the last coding and "chunked, chunked"
  // on the count.
  std::vector<std::string_view> codings;
  for (const auto& f : fields) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    std::string_view list = f.value();
    while (true) {
      std::size_t comma = list.find(',');
      std::string_view c = trimOws(list.substr(0, comma));
      if (!c.empty()) codings.push_back(c);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return false;
  return std::count_if(codings.begin(), codings.end(),
                       [](std::string_view c) { return beast::iequals(c, "chunked"); }) == 1;
}

}  // namespace

bool BufferBudget::take(std::size_t n) {
  std::size_t cur = used_.load();
  do {
    // Written as a subtraction so that cur + n cannot overflow; n > limit_ is tested first so that
    // limit_ - n cannot wrap. With limit 100 and 70 used, n = 40 fails because 70 > 60. A failed
    // exchange reloads cur, and the test runs again on the new value.
    if (n > limit_ || cur > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n));
  return true;
}

RequestReader::RequestReader(BufferBudget& budget, std::size_t header_limit, std::size_t body_limit,
                             BodyLimitFor body_limit_for)
    : budget_(budget),
      header_limit_(std::min(header_limit, kMaxHeaderLimit)),
      body_limit_(body_limit),
      body_limit_for_(std::move(body_limit_for)) {}

RequestReader::~RequestReader() {
  budget_.give(held_);
}

// Works out the whole charge afresh and moves the budget only by the difference from held_. A
// capacity of 10,000 with body_held_ 2,000 makes 5,904 + 2,000 = 7,904. On failure held_ stays as
// it was, so the destructor gives back exactly what was taken.
bool RequestReader::holdTotal() {
  std::size_t charged_buffer =
      buf_.capacity() > kFreeBufferBytes ? buf_.capacity() - kFreeBufferBytes : 0;
  std::size_t total = charged_buffer + body_held_;
  if (total > held_) {
    if (!budget_.take(total - held_)) return false;
  } else {
    budget_.give(held_ - total);
  }
  held_ = total;
  return true;
}

boost::asio::mutable_buffer RequestReader::prepare(std::size_t n) {
  try {
    // The buffer grows before it is charged, because the charge goes by the capacity that results,
    // not by `n`.
    auto space = buf_.prepare(n);
    if (holdTotal()) return space;
    // The budget refused the growth, so fall back on what is left of the uncharged first bytes:
    // with 1,000 bytes waiting, at most 3,096 more are offered. The charge is checked again, since
    // the capacity may come out larger than asked for.
    if (buf_.size() < kFreeBufferBytes) {
      buf_.shrink_to_fit();
      holdTotal();  // shrinking only gives back
      space = buf_.prepare(std::min(n, kFreeBufferBytes - buf_.size()));
      if (holdTotal()) return space;
    }
  } catch (const std::exception&) {
  }
  // Reached when the budget refuses or the buffer throws. Bytes already received stay in buf_;
  // only spare capacity is released.
  buf_.shrink_to_fit();
  holdTotal();  // shrinking only gives back
  return {};
}

void RequestReader::commit(std::size_t n) {
  buf_.commit(n);
}

void RequestReader::shrinkIdle() {
  // Waiting bytes belong to a pipelined request, so the buffer is left alone unless it is empty.
  if (buf_.size() == 0 && buf_.capacity() > kIdleBufferKeep) {
    buf_.shrink_to_fit();
    holdTotal();
  }
}

RequestReader::Step RequestReader::reject(int status, std::string_view text) {
  // Only a view of `text` is stored, so it must outlive the rejection; the callers here pass
  // string literals.
  rejection_ = Rejection{status, text};
  return Step::kReject;
}

RequestReader::Step RequestReader::parse() {
  try {
    // The parser lives across calls until take() resets it, so parse() can return for more bytes
    // and resume where it stopped. The limits and flags are therefore set once per request.
    if (!parser_) {
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(header_limit_));
      // With a limit per request, the header decides it (checkHeader).
      if (body_limit_for_) {
        parser_->body_limit(boost::none);
      } else {
        parser_->body_limit(body_limit_);
      }
      continue_sent_ = false;
      too_large_ = false;
    }
    beast::error_code ec;
    if (!parser_->is_header_done()) {
      buf_.consume(parser_->put(buf_.data(), ec));
      if (ec == bhttp::error::need_more) return Step::kNeedMore;
      if (ec == bhttp::error::header_limit) {
        return reject(431, "431 Request Header Fields Too Large");
      }
      if (ec == bhttp::error::body_limit) {
        // No return yet: checkHeader() must still fill target_, which take() hands out, and a bad
        // Host or target is answered with its 400 rather than as too large.
        too_large_ = true;  // Content-Length beyond the limit: the body is not read
      } else if (ec) {
        return reject(400, "400 Bad Request");
      }
      if (Step s = checkHeader(); s != Step::kNeedMore) return s;
      if (too_large_) return Step::kTooLarge;
      if (!parser_->is_done()) {
        // The declared body is held against the budget before any of it is
        // read; a chunked body is held as it grows.
        if (auto length = parser_->content_length()) {
          body_held_ = static_cast<std::size_t>(*length);
          if (!holdTotal()) return reject(503, "503 Service Unavailable");
        }
        const auto& msg = parser_->get();
        if (msg.version() >= 11 && !continue_sent_ &&
            beast::iequals(msg[bhttp::field::expect], "100-continue")) {
          // Comes after the size check and the budget charge, so a client whose body is already
          // refused gets that answer and no go-ahead. The next parse() finds the header done and
          // continues at the body loop.
          continue_sent_ = true;
          return Step::kExpectContinue;
        }
      }
    }
    // Off while the header is parsed, so that checkHeader() and the body limit act before any body
    // is taken in; from here one put() may run on through the body.
    parser_->eager(true);
    while (!parser_->is_done()) {
      if (buf_.size() == 0) return Step::kNeedMore;
      std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      // Capacity, not size, is the memory the string really holds. A declared length is already
      // charged, so the charge rises only if the capacity passes it.
      std::size_t body_size = parser_->get().body().capacity();
      if (body_size > body_held_) {
        body_held_ = body_size;
        if (!holdTotal()) return reject(503, "503 Service Unavailable");
      }
      // No error but nothing consumed also means that more bytes are needed; without this test the
      // loop would spin on the same input.
      if (ec == bhttp::error::need_more || (!ec && used == 0)) {
        // Chunk size lines and trailers are not consumed until whole; one
        // that never ends is not a request.
        if (buf_.size() >= header_limit_) return reject(400, "400 Bad Request");
        return Step::kNeedMore;
      }
      if (ec == bhttp::error::body_limit) {
        too_large_ = true;
        return Step::kTooLarge;
      }
      if (ec) return reject(400, "400 Bad Request");
    }
    return Step::kRequest;
  } catch (const std::length_error&) {
    return reject(431, "431 Request Header Fields Too Large");
  } catch (const std::bad_alloc&) {
    return reject(503, "503 Service Unavailable");
  } catch (...) {
    // Also covers whatever body_limit_for_ may throw, as it is called from checkHeader() inside
    // this try block.
    return reject(400, "400 Bad Request");
  }
}

// Returns kNeedMore when the header is acceptable.
RequestReader::Step RequestReader::checkHeader() {
  const auto& msg = parser_->get();
  auto hosts = msg.count(bhttp::field::host);
  // HTTP/1.1 requires exactly one Host header.
  if (msg.version() >= 11 && hosts == 0) {
    return reject(400, "400 Bad Request: missing required Host header");
  }
  // Applies to every version: HTTP/1.0 may leave Host out, but may not repeat it.
  if (hosts > 1) return reject(400, "400 Bad Request: too many Host headers");
  // The field list and the parser's own view of the framing must agree, since the parser decides
  // where the body ends.
  if (msg.find(bhttp::field::transfer_encoding) != msg.end() &&
      (!chunkedLast(msg) || !parser_->chunked())) {
    return reject(400, "400 Bad Request: unsupported transfer encoding");
  }
  // take() moved the previous request out of target_, and setTarget() sets only the target's
  // parts, so start from a fresh value.
  target_ = Request();
  if (!setTarget(target_, msg.target())) return reject(400, "400 Bad Request");
  if (body_limit_for_) {
    // body_limit_for_ sees only the method and the target's parts; headers and body are still
    // empty at this point.
    target_.method = std::string(msg.method_string());
    const std::size_t limit = body_limit_for_(target_);
    auto length = parser_->content_length();
    // A length equal to the limit is accepted: with limit 1,000, a declared 1,000 passes and 1,001
    // does not.
    if (length && *length > limit) {
      too_large_ = true;  // not read, as when the parser's own limit refuses it
    } else {
      parser_->body_limit(limit);  // a chunked body counts down from here
    }
  }
  return Step::kNeedMore;
}

Request RequestReader::take() {
  auto& msg = parser_->get();
  // Valid only after kRequest or kTooLarge, when parser_ is set and target_ filled. `msg` refers
  // into the parser, so the reset must come after the last use of it.
  Request req = std::move(target_);
  req.method = std::string(msg.method_string());
  for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
  if (too_large_) {
    req.bodyTooLarge = true;
  } else {
    req.body = std::move(msg.body());
  }
  version_ = msg.version();
  // The body of a too-large request was not read to its end, so its remaining bytes would be taken
  // for the next request if the connection stayed open.
  keep_alive_ = msg.keep_alive() && !too_large_;
  parser_.reset();
  return req;
}

void RequestReader::requestDone() {
  // Drops only the body's share; the read buffer stays charged by its capacity.
  body_held_ = 0;
  holdTotal();
}

bhttp::response<bhttp::string_body> buildReply(Response res, unsigned version, bool head,
                                               bool keep_alive) {
  bhttp::response<bhttp::string_body> out;
  out.version(version >= 11 ? 11 : 10);
  out.result(static_cast<unsigned>(res.status));
  for (const auto& [k, v] : res.headers) {
    if (!beast::iequals(k, "Content-Length") && !beast::iequals(k, "Connection")) {
      // insert() keeps repeated fields, such as several Set-Cookie lines, where set() would leave
      // just one.
      out.insert(k, v);
    }
  }
  if (!res.headers.has("Date")) out.set(bhttp::field::date, httpDate());
  if (!bodyForbidden(res.status)) {
    if (!head) {
      out.content_length(res.body.size());
      out.body() = std::move(res.body);
    } else if (!res.body.empty()) {
      // HEAD keeps the length that the GET body has.
      out.content_length(res.body.size());
    } else if (std::string_view cl = res.headers.get("Content-Length"); !cl.empty()) {
      // Only a HEAD reply with an empty body uses the handler's own Content-Length; otherwise the
      // length comes from the body.
      out.set(bhttp::field::content_length, cl);
    }
  }
  out.keep_alive(keep_alive);
  return out;
}

bhttp::response<bhttp::string_body> buildPlainReply(int status, std::string_view text) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(status), 11};
  out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  out.set(bhttp::field::date, httpDate());
  out.keep_alive(false);
  out.body() = std::string(text);
  // Derives Content-Length from the body, so it must follow the assignment above.
  out.prepare_payload();
  return out;
}

}  // namespace vorn::http

namespace vorn::http {

namespace {

void appendField(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->append(": ");
  out->append(value);
  out->append("\r\n");
}

void appendStatusLine(std::string* out, unsigned version, int status) {
  out->append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  const unsigned code = static_cast<unsigned>(status);
  // Writes exactly three digits: 404 gives 404 / 100 % 10 = 4, 404 / 10 % 10 = 0 and 404 % 10 = 4.
  const char digits[3] = {static_cast<char>('0' + code / 100 % 10),
                          static_cast<char>('0' + code / 10 % 10),
                          static_cast<char>('0' + code % 10)};
  out->append(digits, 3);
  out->push_back(' ');
  out->append(bhttp::obsolete_reason(static_cast<bhttp::status>(code)));
  out->append("\r\n");
}

}  // namespace

void writeReplyHead(Response& res, unsigned version, bool head_request, bool keep_alive,
                    std::string* head) {
  head->clear();
  appendStatusLine(head, version, res.status);
  bool has_date = false;
  bool has_length = false;
  std::string_view handler_length;
  for (const auto& [k, v] : res.headers) {
    if (beast::iequals(k, "Content-Length")) {
      // The first value counts, as with Headers::get() in buildReply.
      if (!has_length) handler_length = v;
      has_length = true;
      continue;
    }
    if (beast::iequals(k, "Connection")) continue;
    if (beast::iequals(k, "Date")) has_date = true;
    appendField(head, k, v);
  }
  if (!has_date) appendField(head, "Date", httpDate());
  bool send_body = false;
  if (!bodyForbidden(res.status)) {
    if (!head_request || !res.body.empty()) {
      // HEAD keeps the length that the GET body has.
      appendField(head, "Content-Length", std::to_string(res.body.size()));
      send_body = !head_request;
    } else if (!handler_length.empty()) {
      appendField(head, "Content-Length", handler_length);
    }
  }
  // Only the departure from the version's default is spelled out: HTTP/1.1 stays open unless told
  // "close", HTTP/1.0 closes unless told "keep-alive".
  if (version >= 11 && !keep_alive) appendField(head, "Connection", "close");
  if (version < 11 && keep_alive) appendField(head, "Connection", "keep-alive");
  head->append("\r\n");
  // Cleared only after its size was written: HEAD with a 512-byte body announces 512 and sends
  // none of it.
  if (!send_body) res.body.clear();
}

std::string plainReplyText(int status, std::string_view text) {
  std::string out;
  out.reserve(160 + text.size());
  appendStatusLine(&out, 11, status);
  appendField(&out, "Content-Type", "text/plain; charset=utf-8");
  appendField(&out, "Date", httpDate());
  appendField(&out, "Connection", "close");
  // Counts the bytes of `text` as given; unlike plainError, no newline is added.
  appendField(&out, "Content-Length", std::to_string(text.size()));
  out.append("\r\n");
  out.append(text);
  return out;
}

}  // namespace vorn::http
