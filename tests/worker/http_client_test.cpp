// The HTTP client against a small scripted server: what goes on the wire,
// the 5-second limit, redirects and connection reuse.
#include "http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "agent.h"
#include "identity.h"
#include "scripted_server.h"
#include "worker_process.h"

namespace vorn::worker {
namespace {

using namespace std::chrono_literals;

using test::kNoContent;
using test::ScriptedServer;
using test::TempDir;

// The scripted server is on loopback; keep any proxy of the machine out.
[[maybe_unused]] const bool kNoProxies = [] {
  // Runs while the constant is initialized, ahead of the tests. The returned true only gives the
  // constant a value; clearing the variables is the purpose. NO_PROXY is left alone, and the proxy
  // test below handles it itself.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  return true;
}();

std::unique_ptr<HttpClient> client() {
  // A function that returns a value cannot use ASSERT_TRUE, which returns nothing, so a failed
  // creation is only recorded here before the value is taken.
  auto c = HttpClient::create();
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

TEST(HttpClient, HeartbeatAndClaimOnTheWireReuseOneConnection) {
  ScriptedServer server(kNoContent);
  auto http = client();
  Identity id{"w", "worker-token"};
  ASSERT_TRUE(heartbeat(*http, server.url(), id).ok());
  Result<std::optional<Task>> none = claim_task(*http, server.url(), id);
  ASSERT_TRUE(none.ok()) << none.error().message;
  // An empty optional inside a successful result means there is no work, which is different from
  // an error.
  EXPECT_FALSE(none->has_value());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].head.rfind("POST /v1/workers/heartbeat HTTP/1.1\r\n", 0), 0u) << reqs[0].head;
  EXPECT_NE(reqs[0].head.find("Authorization: Bearer worker-token\r\n"), std::string::npos);
  // The heartbeat has no body, so it must not announce a content type either.
  EXPECT_EQ(reqs[0].head.find("Content-Type"), std::string::npos) << reqs[0].head;
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].head.rfind("GET /v1/worker/tasks/claim HTTP/1.1\r\n", 0), 0u);
  // Both calls went through the same client, so the second request has to arrive on the connection
  // opened by the first.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, RedirectIsTheFinalReply) {
  ScriptedServer server(
      "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 2\r\n\r\nhi");
  auto http = client();
  Identity id{"w", "t"};
  // A 302 is not an error status, so the heartbeat counts as delivered.
  EXPECT_TRUE(heartbeat(*http, server.url(), id).ok());
  Result<std::optional<Task>> claim = claim_task(*http, server.url(), id);
  ASSERT_FALSE(claim.ok());  // "hi" is decoded as a task and fails
  // One request for each of the two calls; following Location would have added requests for
  // /elsewhere.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpClient, StatusErrorsNameStatusAndUrl) {
  ScriptedServer server(
      "HTTP/1.1 401 Unauthorized\r\nContent-Length: 26\r\n\r\n{\"error\":\"unauthorized\"}\n\n");
  auto http = client();
  Status s = heartbeat(*http, server.url(), {"w", "t"});
  ASSERT_FALSE(s.ok());
  // The message is built from the status and the full URL; the JSON body of the reply does not
  // appear in it.
  EXPECT_EQ(s.error().message, "HTTP status client error (401 Unauthorized) for url (" +
                                   server.url("/v1/workers/heartbeat") + ")");
  // Called directly, without a server, to cover the 5xx wording: 500 is a server error where 401
  // above is a client error.
  EXPECT_EQ(status_error(500, "u").message,
            "HTTP status server error (500 Internal Server Error) for url (u)");
}

TEST(HttpClient, SlowReplyTimesOutAfterFiveSeconds) {
  // The reply comes a second after the limit, so a client without a limit would succeed and fail
  // the test.
  ScriptedServer server(kNoContent, 6000ms);
  auto http = client();
  const auto start = std::chrono::steady_clock::now();
  Status s = heartbeat(*http, server.url(), {"w", "t"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("error sending request for url ("), std::string::npos);
  EXPECT_NE(s.error().message.find("timed out"), std::string::npos) << s.error().message;
  // The lower bound shows that the client really waited and did not fail early for another reason.
  // The 100 ms below five seconds leave room for timer inaccuracy.
  EXPECT_GE(took, 4900ms);
}

TEST(HttpClient, RefusedConnectionAndBadHeaderValues) {
  auto http = client();
  Status refused = heartbeat(*http, "http://127.0.0.1:1", {"w", "t"});
  ASSERT_FALSE(refused.ok());
  // Only the start is compared, since the cause after the colon comes from the network layer and
  // its wording may differ.
  EXPECT_EQ(refused.error().message.rfind(
                "error sending request for url (http://127.0.0.1:1/v1/workers/heartbeat): ", 0),
            0u)
      << refused.error().message;

  // Control characters other than tab never go into a header.
  ScriptedServer server(kNoContent);
  // The first token would end its header line and begin another one; the others hold single
  // control characters: 0x01, DEL and escape.
  for (const char* token : {"t\r\nX-Evil: 1", "t\x01", "t\x7f", "t\x1b[0m"}) {
    Status refused_value = heartbeat(*http, server.url(), {"w", token});
    ASSERT_FALSE(refused_value.ok()) << token;
    EXPECT_EQ(refused_value.error().message.rfind("builder error", 0), 0u)
        << refused_value.error().message;
  }
  // The values are refused before anything is sent, so the server has seen none of the four
  // attempts.
  EXPECT_TRUE(server.requests().empty());
  // Tab and bytes beyond ASCII are fine.
  EXPECT_TRUE(heartbeat(*http, server.url(), {"w", "t\tx\xc3\xa4"}).ok());
  // The count is 1 because the refused tokens left no trace; only the token with the tab and the
  // UTF-8 letter got through.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Builds a reply that never states its total length, so the client can notice an oversized body
// only while receiving it. Each piece of up to 65536 bytes follows its size in hex: a body of 1
// MiB becomes 16 pieces, each headed "10000". The piece of size zero ends the body, and for an
// empty body it is the only one.
std::string chunked(const std::string& body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr size_t kChunk = 65536;
  for (size_t at = 0; at < body.size(); at += kChunk) {
    const std::string part = body.substr(at, kChunk);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The counterpart of chunked: the size stands in the header, so an oversized body is known before
// its first byte arrives.
std::string with_length(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpClient, ReplyBodiesAreCappedWhetherKeptOrNot) {
  // A claim of the largest payload (1 MiB of input) fits easily.
  const std::string big_claim =
      R"({"task_id":"5c3a2f10-8d44-4c55-9e66-777788889999","kind":"sha256_batch",)"
      R"("payload":{"input":")" +
      std::string(1 << 20, 'x') +
      R"(","iterations":1},"lease_token":"t","required_device":"cpu",)"
      R"("lease_seconds":60,"attempt":1})";
  const std::string over(kMaxReplyBody + 1, ' ');
  // The shift binds tighter than the bar, so this is 8388608 | 1 = 8388609 bytes, one more than
  // the cap of 8 MiB. In chunked form that is 128 full pieces and one of a single byte.
  const std::string over_8(size_t{8} << 20 | 1, ' ');
  struct Case {
    const char* what;
    std::string reply;
    bool keep_body;
    bool ok;
    size_t max_body = kMaxReplyBody;  // a request's own cap (`vorn export`)
  };
  // The cap is inclusive: a body of exactly that size passes and one byte more fails, announced or
  // not. It holds for dropped bodies too, so a reply that nobody keeps cannot run on without end.
  // A request may raise its own cap, and then the larger value is the one enforced.
  const Case cases[] = {
      {"claim-sized, announced", with_length(big_claim), true, true},
      {"claim-sized, chunked", chunked(big_claim), true, true},
      {"exactly the cap, chunked", chunked(std::string(kMaxReplyBody, ' ')), true, true},
      {"over, announced", with_length(over), true, false},
      {"over, chunked", chunked(over), true, false},
      {"over, chunked, dropped", chunked(over), false, false},
      {"over the default, under a larger cap", chunked(over), true, true, size_t{8} << 20},
      {"over a larger cap, announced", with_length(over_8), true, false, size_t{8} << 20},
      {"over a larger cap, chunked", chunked(over_8), true, false, size_t{8} << 20},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.reply);
    auto http = client();
    HttpRequest request;
    request.method = "GET";
    request.url = server.url("/v1/worker/tasks/claim");
    request.keep_body = c.keep_body;
    request.max_body = c.max_body;
    Result<HttpResponse> reply = http->send(request);
    ASSERT_EQ(reply.ok(), c.ok) << c.what;
    if (!c.ok) {
      // The message names the cap of this request in whole MiB, so the rows with a cap of 8388608
      // bytes have to say 8 MiB.
      EXPECT_EQ(reply.error().message, "error sending request for url (" + request.url +
                                           "): reply body larger than " +
                                           std::to_string(c.max_body >> 20) + " MiB")
          << c.what;
    }
  }

  // A body that nobody reads is not kept.
  ScriptedServer server(with_length(std::string(3 << 20, 'h')));
  auto http = client();
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/v1/workers/heartbeat");
  request.keep_body = false;
  Result<HttpResponse> reply = http->send(request);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  // The 3 MiB body is below the cap, so the request succeeds with its status although the body is
  // thrown away.
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  // The same request with the flag turned on returns all 3145728 bytes, which shows that the flag
  // emptied the body above and not the server.
  request.keep_body = true;
  reply = http->send(request);
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply->body.size(), size_t{3} << 20);

  // The claim reply of the largest payload decodes.
  ScriptedServer claims(with_length(big_claim));
  Result<std::optional<Task>> task = claim_task(*http, claims.url(), {"w", "t"});
  ASSERT_TRUE(task.ok()) << task.error().message;
  EXPECT_TRUE(task->has_value());
}

// Restores one environment variable on destruction.
class ScopedEnv {
 public:
  // A null value removes the variable. The name is kept as a pointer, so it has to outlive the
  // object, as the string literals used here do. The old value is copied before the change,
  // because setenv and unsetenv may invalidate what getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Objects for the same variable undo their changes in reverse order, so with nested ones the
  // outermost restores the value from before the test.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  // Empty when the variable was not set, which differs from set to an empty string: the first is
  // removed again, the second is put back.
  std::optional<std::string> old_;
};

TEST(HttpClient, UpperCaseHttpProxyIsHonouredAndNoProxyStillApplies) {
  ScriptedServer proxy(kNoContent);
  // The client is created before HTTP_PROXY is set, so the test also requires that the proxy
  // variables are looked up when a request is sent.
  auto http = client();
  ScopedEnv upper("HTTP_PROXY", proxy.url().c_str());
  ScopedEnv no_proxy("NO_PROXY", nullptr);
  ScopedEnv no_proxy_lower("no_proxy", nullptr);
  // Names under .invalid never resolve, so this can succeed only if the request goes to the proxy.
  ASSERT_TRUE(heartbeat(*http, "http://vorn-coordinator.invalid:8080", {"w", "t"}).ok());
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // A proxy gets the whole URL in the request line, where a direct request has only the path.
  EXPECT_EQ(reqs[0].request_line(),
            "POST http://vorn-coordinator.invalid:8080/v1/workers/heartbeat HTTP/1.1");

  // With the host exempted, the client tries to reach it directly and fails on the name. The
  // proxy's count stays at 1, so the failure did not come by way of the proxy.
  ScopedEnv bypass("NO_PROXY", "vorn-coordinator.invalid");
  EXPECT_FALSE(heartbeat(*http, "http://vorn-coordinator.invalid:8080", {"w", "t"}).ok());
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(Enrolment, RequestOnTheWireAndIdentitySaved) {
  const std::string reply_body =
      R"({"status":"registered","token":"abc_-DEF","worker_id":"1b4e28ba-2fa1-11d2-883f-0016d3cca427"})";
  ScriptedServer server(
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(reply_body.size()) + "\r\n\r\n" + reply_body);
  TempDir dir;
  Args args;
  // The folder "new" does not exist yet, so saving the identity has to create it. The missing file
  // is also what makes load_or_register enrol instead of loading.
  args.identity_file = dir / "new/id.json";
  args.enrollment_token = "enrol-secret";
  args.name = "rig-1";
  auto http = client();
  testing::internal::CaptureStdout();
  Result<Identity> id = load_or_register(*http, server.url(), args, Hardware{}, {"cpu"});
  // Capturing ends before the first ASSERT, which could otherwise leave the test with stdout still
  // redirected.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "New VORN worker registered\n");
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ(id->worker_id, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_EQ(id->token, "abc_-DEF");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].head.rfind("POST /v1/workers/register HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(reqs[0].head.find("X-Enrollment-Token: enrol-secret\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].head.find("Content-Type: application/json\r\n"), std::string::npos);
  // A worker that is enrolling has no token of its own yet; the enrolment token travels only in
  // its own header.
  EXPECT_EQ(reqs[0].head.find("Authorization"), std::string::npos);
  EXPECT_EQ(reqs[0].body, registration_body(args, Hardware{}, {"cpu"}));
  EXPECT_TRUE(std::filesystem::exists(args.identity_file));
}

TEST(Enrolment, EmptyTokenIsSentAsAnEmptyHeader) {
  ScriptedServer server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  TempDir dir;
  Args args;
  args.identity_file = dir / "id.json";
  args.enrollment_token = "";  // VORN_ENROLLMENT_TOKEN set but empty
  auto http = client();
  // The 401 only ends the call; what matters is the request that the server recorded.
  ASSERT_FALSE(load_or_register(*http, server.url(), args, Hardware{}, {"cpu"}).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& head = reqs[0].head;
  const size_t at = head.find("X-Enrollment-Token:");
  ASSERT_NE(at, std::string::npos) << head;
  // Cuts out this one header line, from its name up to the line end, so that later headers cannot
  // affect the comparison.
  const std::string line = head.substr(at, head.find("\r\n", at) - at);
  // A space after the colon is optional in HTTP, so both spellings of the empty value are
  // accepted.
  EXPECT_TRUE(line == "X-Enrollment-Token:" || line == "X-Enrollment-Token: ") << line;
}

TEST(Enrolment, RefusalNamesStatusAndWritesNothing) {
  ScriptedServer server("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  TempDir dir;
  Args args;
  args.identity_file = dir / "id.json";
  args.enrollment_token = "wrong";
  auto http = client();
  Result<Identity> id = load_or_register(*http, server.url() + "", args, Hardware{}, {"cpu"});
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().message.find("401"), std::string::npos);
  EXPECT_NE(id.error().message.find(server.url("/v1/workers/register")), std::string::npos);
  // No file may remain after a refusal, or the next start would find an identity file without a
  // valid registration behind it.
  EXPECT_FALSE(std::filesystem::exists(args.identity_file));
}

}  // namespace
}  // namespace vorn::worker
