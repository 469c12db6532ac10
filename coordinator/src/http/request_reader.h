// Reading requests off one connection, without the socket: the server moves
// received bytes in and takes whole requests out, and the fuzz target drives
// the very same code from a byte array. Also the shared budget for the bytes
// that all connections hold, and the conversion of a Response to the reply
// that goes on the wire.
#ifndef VORN_COORDINATOR_HTTP_REQUEST_READER_H_
#define VORN_COORDINATOR_HTTP_REQUEST_READER_H_

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "http/message.h"

namespace vorn::http {

// A process-wide cap on request bytes held in memory (read buffers and
// bodies not yet handled). Thread-safe.
class BufferBudget {
 public:
  explicit BufferBudget(std::size_t limit) : limit_(limit) {}
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // Takes `n` bytes; false, taking nothing, when that would pass the limit.
  bool take(std::size_t n);
  void give(std::size_t n) { used_.fetch_sub(n); }
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The largest header block the parser accepts. Its field store keeps each
// name and value in at most 65,535 bytes and throws beyond that; a block of
// 64 KiB cannot hold a field that long once the request line is counted.
inline constexpr std::size_t kMaxHeaderLimit = 64 << 10;

// Reads the requests of one connection in order. Not thread-safe; one per
// connection. The bytes it buffers are held against the budget (all but the
// first 4 KiB of its read buffer), which must outlive it; the destructor
// gives them back.
class RequestReader {
 public:
  enum class Step {
    kNeedMore,        // prepare(), receive, commit(), then parse() again
    kExpectContinue,  // header read, the client waits for "100 Continue"
                      // before it sends the body; parse() again afterwards
    kRequest,         // take() the request
    kTooLarge,        // take() the request, flagged bodyTooLarge; then close
    kReject,          // answer rejection() and close
  };
  struct Rejection {
    int status = 400;
    std::string_view text;
  };

  // The largest body of a request, chosen once its header (method and
  // target) has been read.
  using BodyLimitFor = std::function<std::size_t(const Request&)>;

  // `header_limit` is capped at kMaxHeaderLimit; `body_limit` is the largest
  // body handed over, or `body_limit_for`'s answer when that is given.
  RequestReader(BufferBudget& budget, std::size_t header_limit, std::size_t body_limit,
                BodyLimitFor body_limit_for = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Room for up to `n` more received bytes (fewer when the budget is short);
  // an empty buffer when the budget cannot cover any (answer 503 and close).
  boost::asio::mutable_buffer prepare(std::size_t n);
  void commit(std::size_t n);
  // True when received bytes wait to be parsed (a pipelined request).
  bool hasInput() const { return buf_.size() > 0; }
  // Lets go of a large read buffer while the connection waits between
  // requests.
  void shrinkIdle();

  // Parses what has been received. Never throws.
  Step parse();
  // True once the current request's header has been read.
  bool headerDone() const { return parser_ && parser_->is_header_done(); }
  // The request after kRequest or kTooLarge. The body's bytes stay held
  // against the budget until requestDone().
  Request take();
  void requestDone();
  // HTTP version (10 or 11) and keep-alive wish of the request just taken.
  unsigned version() const { return version_; }
  bool keepAlive() const { return keep_alive_; }
  const Rejection& rejection() const { return rejection_; }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  Step reject(int status, std::string_view text);
  Step checkHeader();
  bool holdTotal();

  BufferBudget& budget_;
  const std::size_t header_limit_;
  const std::size_t body_limit_;
  const BodyLimitFor body_limit_for_;
  boost::beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::size_t body_held_ = 0;  // budget bytes for the body of the current request
  std::size_t held_ = 0;       // budget bytes held in all
  bool continue_sent_ = false;
  bool too_large_ = false;
  Request target_;  // the current request's target, split when its header was checked
  unsigned version_ = 11;
  bool keep_alive_ = false;
  Rejection rejection_;
};

// The wire form of `res` for a request of HTTP `version` (10 or 11): Date,
// Content-Length and Connection set here, no body for HEAD, 1xx, 204, 304.
boost::beast::http::response<boost::beast::http::string_body> buildReply(Response res,
                                                                         unsigned version,
                                                                         bool head,
                                                                         bool keep_alive);

// The server's own plain-text replies (400, 431, 503, ...), which always
// close the connection.
boost::beast::http::response<boost::beast::http::string_body> buildPlainReply(
    int status, std::string_view text);

// The same bytes as buildReply, without Beast's serializer: the status line
// and header fields replace the content of `*head` (keeping its capacity),
// and `res.body` is left holding exactly the body bytes to send after them
// (emptied when none are sent). The body is never copied.
void writeReplyHead(Response& res, unsigned version, bool head_request, bool keep_alive,
                    std::string* head);

// buildPlainReply's bytes, header and body, in one text.
std::string plainReplyText(int status, std::string_view text);

}  // namespace vorn::http

#endif  // VORN_COORDINATOR_HTTP_REQUEST_READER_H_
