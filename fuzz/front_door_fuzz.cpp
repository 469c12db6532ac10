// Fuzz target for the coordinator's front door, without sockets: the bytes of
// one or more requests go through the server's request reader and limits,
// the real route table with its authentication wrappers and handlers, and
// come back out as serialised replies, as on one keep-alive connection. The
// database is unreachable, so everything behind it fails the way it does
// when the database is down. The input's first byte picks the size of the
// pieces the reader receives, as short reads would cut them.
#include <algorithm>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "api/server.h"
#include "db/pool.h"
#include "http/message.h"
#include "http/request_reader.h"
#include "http/router.h"
#include "redis/redis_client.h"

namespace {

using vorn::http::RequestReader;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct FrontDoor {
  std::unique_ptr<vorn::coordinator::Server> server;
  vorn::http::Router router;
};

FrontDoor* door = nullptr;

std::string Serialise(vorn::http::Response res, unsigned version, bool head, bool keep_alive) {
  std::ostringstream out;
  out << vorn::http::buildReply(std::move(res), version, head, keep_alive);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorn::db::Pool::Options options;
  options.max_connections = 1;
  options.acquire_timeout = std::chrono::milliseconds(100);
  std::string error;
  // Port 1 on loopback refuses at once: every query fails quickly.
  auto pool = vorn::db::Pool::Create(
      "host=127.0.0.1 port=1 connect_timeout=1 user=fuzz dbname=fuzz", options, &error);
  Check(pool != nullptr);
  door = new FrontDoor;
  door->server = std::make_unique<vorn::coordinator::Server>(
      std::move(pool), nullptr, vorn::coordinator::Config{"fuzz-api-token", "fuzz-enroll", 60});
  door->router = door->server->Routes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + (data[0] % 64) * 64;
  ++data;
  --size;

  // Small enough that large bodies meet the budget, large enough for most.
  vorn::http::BufferBudget budget(256 << 10);
  {
    RequestReader reader(budget, vorn::http::kMaxHeaderLimit, vorn::http::kMaxRequestBody);
    std::size_t fed = 0;
    while (true) {
      RequestReader::Step step = reader.parse();
      if (step == RequestReader::Step::kExpectContinue) continue;
      if (step == RequestReader::Step::kNeedMore) {
        if (fed == size) break;  // the client's end of input
        std::size_t n = std::min(piece, size - fed);
        auto space = reader.prepare(n);
        if (space.size() == 0) break;  // over the budget: 503 and close
        n = std::min(n, space.size());
        std::memcpy(space.data(), data + fed, n);
        reader.commit(n);
        fed += n;
        continue;
      }
      if (step == RequestReader::Step::kReject) {
        const auto& r = reader.rejection();
        Check(r.status == 400 || r.status == 431 || r.status == 503);
        std::ostringstream out;
        out << vorn::http::buildPlainReply(r.status, r.text);
        break;
      }
      vorn::http::Request req = reader.take();
      Check(!req.path.empty() && req.rawPath.front() == '/');
      Check(req.body.size() <= vorn::http::kMaxRequestBody);
      Check(!req.bodyTooLarge || req.body.empty());
      const bool head = req.method == "HEAD";
      std::optional<vorn::http::Response> res = door->router.dispatchInline(req);
      if (!res) res = door->router.dispatch(req);
      Check(res->status >= 200 && res->status <= 599);
      reader.requestDone();
      std::string wire = Serialise(std::move(*res), reader.version(), head, reader.keepAlive());
      Check(wire.rfind("HTTP/1.", 0) == 0);
      if (!reader.keepAlive()) break;
    }
  }
  // Every byte held against the budget has been given back.
  Check(budget.used() == 0);
  return 0;
}
