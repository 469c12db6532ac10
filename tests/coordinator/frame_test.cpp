// The HTTP frame without a database: bearer tokens, routing, the lease
// setting, body reading and reply writing.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/auth.h"
#include "api/server.h"
#include "api/workers.h"
#include "app/config.h"
#include "db/pool.h"
#include "http/json_io.h"
#include "http/message.h"
#include "http/router.h"
#include "redis/redis_client.h"
#include "tasks/uuid.h"
#include "vorn/text.h"

namespace vorn::coordinator {
namespace {

// Checks the coordinator's HTTP layer by direct calls: a request is built by hand, passed to a
// parser, a wrapped handler or a router, and the returned value or response is compared with exact
// text. makeRequest runs the target through setTarget, because routing needs the parsed path;
// tests concerned with headers or a body fill in a bare Request instead. Each Server is built with
// null pointers for its dependencies, so its requests must be ones that are answered before the
// database is needed. A target that fails to parse is reported against the test, but the request
// is still returned and the test goes on.
http::Request makeRequest(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  EXPECT_TRUE(http::setTarget(r, target)) << target;
  return r;
}

// The value must split into exactly two fields, the scheme in any letter case and then the token.
// A missing header and a malformed one both give the empty string, so a caller must treat empty as
// no token and cannot tell the two apart.
TEST(BearerToken, Table) {
  struct Case {
    std::vector<std::string> values;  // Authorization header values, in order
    std::string want;
  };
  const Case cases[] = {
      {{"Bearer abc"}, "abc"},
      {{"bearer abc"}, "abc"},
      {{"BEARER abc"}, "abc"},
      {{"bEaReR abc"}, "abc"},
      {{"  Bearer \t  abc  \t"}, "abc"},
      {{"Bearer\tabc"}, "abc"},
      {{"Bearer\xC2\xA0"
        "abc"},
       "abc"},  // U+00A0 separates fields too
      {{"Bearer"}, ""},
      {{"Bearer "}, ""},
      {{"Bearer a b"}, ""},
      {{"Basic abc"}, ""},
      {{"Bearerabc"}, ""},
      {{""}, ""},
      {{}, ""},
      {{"Basic abc", "Bearer xyz"}, ""},  // only the first value counts
      {{"Bearer xyz", "Basic abc"}, "xyz"},
  };
  for (const Case& c : cases) {
    http::Request r;
    // Repeated values must stay separate and in order for the two-header cases, so they are added
    // one by one. The case with no values adds nothing, which leaves the header absent rather than
    // empty.
    for (const auto& v : c.values) r.headers.add("authorization", v);
    // The case without a header has no values[0], so the message needs its own text for it.
    EXPECT_EQ(bearerToken(r), c.want) << (c.values.empty() ? "<none>" : c.values[0]);
  }
}

// The expected texts are plain SHA-256 digests in lower-case hex. Adding a salt, or switching to
// upper-case digits, would change the hash of every token and fail here.
TEST(TokenHash, IsLowerHexSha256) {
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(tokenHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RandomUUID, VersionFourAndDistinctAcrossBatchesOfRandomBytes) {
  // Random bytes are fetched for 32 tokens at a time: 100 span four batches.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::optional<std::string> id = randomUUID();
    // Generation can fail and give an empty optional. The fatal check stops the test before the
    // dereferences below.
    ASSERT_TRUE(id);
    EXPECT_TRUE(validUUID(*id)) << *id;
    // Index 14 is the first digit of the third group (8 digits, a hyphen, 4 digits, a hyphen),
    // which holds the UUID version.
    EXPECT_EQ((*id)[14], '4') << *id;
    // Index 19 opens the fourth group. Its top two bits are fixed at binary 10, which leaves 8, 9,
    // a or b as the digit; the search also insists on lower case.
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    seen.insert(*id);
  }
  // The set drops repeats, so a size below 100 means that some id came twice, for example because
  // bytes were reused when a new batch was fetched.
  EXPECT_EQ(seen.size(), 100u);
}

// Made in a burst, as a batch of tasks is: each id sorts after the one before
// (so index entries are appended) and differs from it in the first 8
// characters (which the console shows).
TEST(TimeOrderedUUID, IncreasingAndDistinctInTheirFirstCharactersInABurst) {
  std::string prev;
  // Counts the places where an id sorts before its predecessor.
  int wraps = 0;
  for (int i = 0; i < 1000; ++i) {
    std::optional<std::string> id = timeOrderedUUID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(validUUID(*id)) << *id;
    // Version 8 is the UUID form whose remaining bits are left to the application, which makes
    // room for a time-ordered layout.
    EXPECT_EQ((*id)[14], '8') << *id;
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    if (!prev.empty()) {
      // Each id is compared with its direct predecessor only, so the first 8 characters may still
      // recur further apart in the burst.
      EXPECT_NE(id->substr(0, 8), prev.substr(0, 8));
      // The ids have one length and the same hyphen positions, so comparing them as text orders
      // them by their hex digits.
      if (*id < prev) ++wraps;  // the microsecond lap may end during the burst
    }
    prev = *id;
  }
  // The burst may start at any point of the lap, so one step back is accepted. A second one among
  // the 1000 ids would mean that the order is not kept.
  EXPECT_LE(wraps, 1);
}

// Differences in the last byte, in length and against an empty string must each be found, so
// neither a common prefix nor an empty side may count as a match.
TEST(ConstantTimeEqual, ComparesBytesAndLength) {
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(constantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(constantTimeEqual("", "x"));
  // The explicit length of 3 keeps the bytes after the NUL. Built from the literals alone, the
  // strings here and on the next line would all be "a", and the second check could not tell them
  // apart.
  EXPECT_TRUE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// space_length gives the number of bytes of the white space character that opens the text, or 0 if
// there is none; is_blank asks whether the whole text consists of such characters.
TEST(UnicodeSpace, EveryWhiteSpaceCharacterAndNearMisses) {
  for (const char* space : {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0",
                            "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8",
                            "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    std::string s(space);
    // The added x shows that one character is measured and not the rest of the text: for U+2000
    // the input has 4 bytes and the answer is 3.
    EXPECT_EQ(space_length(s + "x"), s.size()) << s;
    EXPECT_TRUE(is_blank(s + s)) << s;
  }
  // U+200B (zero width space), U+180E, U+FEFF, a lone lead byte, an overlong
  // space, NUL: none is white space.
  for (std::string other :
       {std::string("\xE2\x80\x8B"), std::string("\xE1\xA0\x8E"), std::string("\xEF\xBB\xBF"),
        std::string("\xC2"), std::string("\xC0\xA0"), std::string("\0", 1), std::string("x")}) {
    EXPECT_EQ(space_length(other), 0u);
    // The leading space is genuine, so is_blank has to go on past it to find the character that is
    // not white space.
    EXPECT_FALSE(is_blank(" " + other));
  }
  // Empty text has no leading space but still counts as blank. Code that strips spaces with
  // space_length must therefore stop on 0 and not expect it to mean that text is left.
  EXPECT_EQ(space_length(""), 0u);
  EXPECT_TRUE(is_blank(""));
}

// One reply for every kind of refusal keeps the caller from learning whether the header was
// absent, badly formed or simply held another token.
TEST(ApiAuth, MissingMalformedAndWrongTokensGetTheSameReply) {
  Server s(nullptr, nullptr, Config{"op-token", "enroll", 60});
  int calls = 0;
  http::Handler h = s.apiAuth([&](http::Request&) {
    ++calls;
    return http::jsonResponse(200, http::JSONMap().str("ok", "yes"));
  });
  // The near misses differ from the operator token in the last byte or by one extra byte. The
  // enrollment token is refused as well: it does not open operator routes.
  for (const char* value : {"", "Bearer", "Bearer op-token extra", "Basic op-token",
                            "Bearer op-tokeN", "Bearer op-token2", "Bearer enroll"}) {
    http::Request r = makeRequest("GET", "/v1/dashboard");
    // The empty string stands for a request with no Authorization header.
    if (*value) r.headers.set("Authorization", value);
    http::Response res = h(r);
    EXPECT_EQ(res.status, 401) << value;
    EXPECT_EQ(res.body, "{\"error\":\"unauthorized\"}\n") << value;
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  }
  // The status alone would not show that the wrapped handler stayed idle, so its calls are
  // counted.
  EXPECT_EQ(calls, 0);
  http::Request r = makeRequest("GET", "/v1/dashboard");
  // A lower-case scheme and surplus blanks are accepted, as in the BearerToken table, and this
  // time the wrapped handler runs once.
  r.headers.set("Authorization", "bearer   op-token ");
  EXPECT_EQ(h(r).status, 200);
  EXPECT_EQ(calls, 1);
}

// The values used here yield no token. A well-formed token would have to be looked up, which
// cannot be done with the null pool.
TEST(WorkerAuth, NoTokenIsRefusedBeforeAnyLookup) {
  Server s(nullptr, nullptr, Config{"op-token", "enroll", 60});  // no pool: must not be touched
  http::Handler h = s.workerAuth([](http::Request&) { return http::Response{}; });
  for (const char* value : {"", "Bearer", "Token abc", "Bearer a b"}) {
    http::Request r = makeRequest("POST", "/v1/workers/heartbeat");
    if (*value) r.headers.set("Authorization", value);
    http::Response res = h(r);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "{\"error\":\"worker authentication required\"}\n");
  }
}

// A router with the real table's shapes, each handler answering its name.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p :
         {"GET /healthz", "POST /v1/workers/register", "POST /v1/workers/heartbeat",
          "GET /v1/worker/tasks/claim", "POST /v1/worker/tasks/{id}/lease",
          "POST /v1/worker/tasks/{id}/result", "POST /v1/tasks", "GET /v1/tasks/{id}",
          "GET /v1/dashboard", "GET /v1/tasks/{id}/events", "GET /"}) {
      // The handler outlives this loop step, so it captures its own copy of the pattern text.
      std::string name = p;
      ASSERT_TRUE(router.handle(p, [name](http::Request& r) {
        http::Response res;
        // The body joins the pattern and the id, so one comparison checks both the chosen route
        // and the captured segment. A route without {id} gives an empty value, as in "GET
        // /healthz|".
        res.body = name + "|" + std::string(r.pathValue("id"));
        // The request names its route by pattern, for the request metrics.
        if (r.route() != name) res.status = 500;
        return res;
      }));
    }
  }
  http::Response call(const char* method, const char* target) {
    http::Request r = makeRequest(method, target);
    return router.dispatch(r);
  }
  // GoogleTest builds a new fixture for each test, so SetUp starts with an empty router. A shared
  // one would refuse the second round of patterns as duplicates.
  http::Router router;
};

TEST_F(RouterTest, MostSpecificPatternWins) {
  struct Case {
    const char* method;
    const char* target;
    const char* want;
  };
  // "GET /" ends in a slash and so matches each path below it, which makes it the catch-all for
  // GET and for HEAD, as HEAD is served by GET routes. A GET of /v1/tasks therefore lands there,
  // although that exact path is registered for POST.
  const Case cases[] = {
      {"GET", "/healthz", "GET /healthz|"},
      {"GET", "/healthz?x=1", "GET /healthz|"},
      {"GET", "/v1/tasks/abc", "GET /v1/tasks/{id}|abc"},
      {"GET", "/v1/tasks/abc/events", "GET /v1/tasks/{id}/events|abc"},
      {"POST", "/v1/worker/tasks/t-1/lease", "POST /v1/worker/tasks/{id}/lease|t-1"},
      {"GET", "/v1/tasks/a%2Fb", "GET /v1/tasks/{id}|a/b"},  // escaped slash stays in the segment
      {"GET", "/health%7A", "GET /healthz|"},
      {"GET", "/", "GET /|"},
      {"GET", "/app.js", "GET /|"},
      // Paths are case-sensitive, {id} needs a non-empty segment, and a
      // trailing slash is another path: all fall through to the catch-all.
      {"GET", "/HEALTHZ", "GET /|"},
      {"GET", "/v1/tasks/", "GET /|"},
      {"GET", "/v1/tasks//events", "GET /|"},
      {"GET", "/v1/dashboard/", "GET /|"},
      {"GET", "//healthz", "GET /|"},
      // GET of a POST-only path falls through to the catch-all.
      {"GET", "/v1/tasks", "GET /|"},
      {"GET", "/v1/workers/register", "GET /|"},
      {"HEAD", "/v1/tasks", "GET /|"},
      {"HEAD", "/healthz", "GET /healthz|"},
      {"POST", "/v1/tasks", "POST /v1/tasks|"},
  };
  for (const Case& c : cases) {
    http::Response res = call(c.method, c.target);
    // A 200 also confirms route(), since the handler answers 500 when it does not return the
    // registered pattern.
    EXPECT_EQ(res.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.want) << c.method << " " << c.target;
  }
}

// Allow gathers the methods of every pattern that matches the path, in alphabetical order, with
// HEAD implied by GET. For DELETE /v1/tasks, the POST route and the "GET /" catch-all together
// give "GET, HEAD, POST". Because of that catch-all, even an unknown path answers 405 here and not
// 404.
TEST_F(RouterTest, MethodMismatchAnswers405WithAllow) {
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  const Case cases[] = {
      {"POST", "/healthz", "GET, HEAD"},
      {"DELETE", "/v1/tasks/abc", "GET, HEAD"},
      {"DELETE", "/v1/tasks", "GET, HEAD, POST"},
      {"PUT", "/v1/worker/tasks/x/lease", "GET, HEAD, POST"},
      {"POST", "/v1/dashboard", "GET, HEAD"},
      {"DELETE", "/no/such/path", "GET, HEAD"},
      {"get", "/healthz", "GET, HEAD"},  // methods are case-sensitive
  };
  for (const Case& c : cases) {
    http::Response res = call(c.method, c.target);
    EXPECT_EQ(res.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(res.headers.get("Allow"), c.allow) << c.method << " " << c.target;
    EXPECT_EQ(res.body, "Method Not Allowed\n");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(Router, NoMatchingPatternAnswers404) {
  http::Router r;
  // There is no catch-all in this router, so a path can match no pattern at all and the router's
  // own 404 is reached.
  ASSERT_TRUE(r.handle("GET /healthz", healthz));
  http::Request req = makeRequest("GET", "/other");
  http::Response res = r.dispatch(req);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, RefusesMalformedAndDuplicatePatterns) {
  http::Router r;
  auto h = [](http::Request&) { return http::Response{}; };
  EXPECT_TRUE(r.handle("GET /a/{id}", h));
  // The wildcard's name does not make a pattern different: both would match the same paths. The
  // method does, so the POST on the next line is accepted.
  EXPECT_FALSE(r.handle("GET /a/{other}", h));
  EXPECT_TRUE(r.handle("POST /a/{id}", h));
  // A path must begin with a slash and have no empty segment inside it; a wildcard must be closed
  // and must fill its whole segment.
  EXPECT_FALSE(r.handle("GET a", h));
  EXPECT_FALSE(r.handle("GET /a//b", h));
  EXPECT_FALSE(r.handle("GET /a/{id", h));
  EXPECT_FALSE(r.handle("GET /a/x{id}", h));
}

TEST(Router, LiteralSegmentBeatsWildcard) {
  http::Router r;
  auto named = [](const char* n) {
    // Capturing the bare pointer is enough, because the names are string literals, which last as
    // long as the program.
    return [n](http::Request&) {
      http::Response res;
      res.body = n;
      return res;
    };
  };
  // The wildcard is registered before the literal, so a router that took the first match would
  // answer "wild" for both paths and fail.
  ASSERT_TRUE(r.handle("GET /v1/tasks/{id}", named("wild")));
  ASSERT_TRUE(r.handle("GET /v1/tasks/special", named("literal")));
  ASSERT_TRUE(r.handle("GET /v1/", named("prefix")));
  http::Request a = makeRequest("GET", "/v1/tasks/special");
  http::Request b = makeRequest("GET", "/v1/tasks/other");
  // One segment too many for {id}, so the path falls back to the "GET /v1/" prefix.
  http::Request c = makeRequest("GET", "/v1/tasks/other/more");
  EXPECT_EQ(r.dispatch(a).body, "literal");
  EXPECT_EQ(r.dispatch(b).body, "wild");
  EXPECT_EQ(r.dispatch(c).body, "prefix");
}

// The real table: every route reaches its own wrapper. None of these
// requests carries a credential, so no handler touches the (absent) pool.
TEST(Routes, EachRouteHasItsAuthentication) {
  Server s(nullptr, nullptr, Config{"op-token", "enroll", 60});
  http::Router router = s.Routes();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // exact, or nullptr to skip
    // Empty when the reply should carry no Allow header.
    const char* allow;
  };
  // The wrappers answer with the same status but different texts, and enrollment has a third.
  // Comparing the body therefore catches a route placed behind the wrong wrapper, which a 401
  // alone would not.
  const char* unauthorized = "{\"error\":\"unauthorized\"}\n";
  const char* worker_required = "{\"error\":\"worker authentication required\"}\n";
  // A GET of a POST-only path such as /v1/tasks/abc/cancel gives 404 and not 405: the GET
  // catch-all takes it and finds nothing under that name. Other methods have no catch-all and get
  // 405 with Allow.
  const Case cases[] = {
      {"GET", "/healthz", 200, "{\"service\":\"vorn-coordinator\",\"status\":\"ok\"}\n", ""},
      {"POST", "/v1/workers/register", 401, "{\"error\":\"invalid enrollment token\"}\n", ""},
      {"POST", "/v1/workers/heartbeat", 401, worker_required, ""},
      {"GET", "/v1/worker/tasks/claim", 401, worker_required, ""},
      {"POST", "/v1/worker/tasks/abc/lease", 401, worker_required, ""},
      {"POST", "/v1/worker/tasks/abc/result", 401, worker_required, ""},
      {"POST", "/v1/tasks", 401, unauthorized, ""},
      {"GET", "/v1/tasks/abc", 401, unauthorized, ""},
      {"GET", "/v1/tasks/abc/events", 401, unauthorized, ""},
      {"POST", "/v1/tasks/abc/cancel", 401, unauthorized, ""},
      {"GET", "/v1/tasks/abc/cancel", 404, "404 page not found\n", ""},
      // The task list took the path that used to fall through to the console.
      {"GET", "/v1/tasks", 401, unauthorized, ""},
      {"HEAD", "/v1/tasks", 401, unauthorized, ""},
      {"GET", "/v1/tasks/abc/attempts", 401, unauthorized, ""},
      {"POST", "/v1/tasks/abc/retry", 401, unauthorized, ""},
      {"GET", "/v1/tasks/abc/retry", 404, "404 page not found\n", ""},
      {"GET", "/v1/dashboard", 401, unauthorized, ""},
      {"HEAD", "/v1/dashboard", 401, unauthorized, ""},
      {"GET", "/metrics", 401, unauthorized, ""},
      {"GET", "/", 200, nullptr, ""},
      {"GET", "/v1/dashboard/", 404, "404 page not found\n", ""},
      {"GET", "/V1/DASHBOARD", 404, "404 page not found\n", ""},
      {"GET", "/v1/workers/tasks/claim", 404, "404 page not found\n", ""},
      {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"DELETE", "/v1/tasks/abc", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/v1/tasks", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/v1/worker/tasks/abc/lease", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    http::Request r = makeRequest(c.method, c.target);
    http::Response res = router.dispatch(r);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    if (c.body) {
      EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    }
    EXPECT_EQ(res.headers.get("Allow"), c.allow) << c.method << " " << c.target;
  }
}

// The health check, the console and the router's own replies never wait for
// the handler pool; everything that reaches the database does.
TEST(Routes, OnlyDependencyFreeRoutesRunInline) {
  Server s(nullptr, nullptr, Config{"op-token", "enroll", 60});  // no pool: must not be touched
  http::Router router = s.Routes();
  struct Case {
    const char* method;
    const char* target;
    int inline_status;  // 0: goes to the pool
  };
  const Case cases[] = {
      {"GET", "/healthz", 200},
      {"HEAD", "/healthz", 200},
      {"GET", "/", 200},
      {"GET", "/app.js", 200},
      {"GET", "/nothing-here", 404},
      {"POST", "/healthz", 405},
      {"GET", "/v1/dashboard", 0},
      {"POST", "/v1/tasks", 0},
      {"POST", "/v1/workers/register", 0},
      {"POST", "/v1/workers/heartbeat", 0},
      {"GET", "/v1/worker/tasks/claim", 0},
      {"GET", "/v1/tasks/abc/events", 0},
  };
  for (const Case& c : cases) {
    http::Request r = makeRequest(c.method, c.target);
    // An empty result means that nothing was answered and the request must be handed to the
    // handler pool.
    std::optional<http::Response> res = router.dispatchInline(r);
    // These requests carry no token and would be refused, yet they still go to the pool: the
    // choice follows the route, not the answer its handler would give.
    if (c.inline_status == 0) {
      EXPECT_FALSE(res.has_value()) << c.method << " " << c.target;
    } else {
      // Fatal, because the next line reads through the optional.
      ASSERT_TRUE(res.has_value()) << c.method << " " << c.target;
      EXPECT_EQ(res->status, c.inline_status) << c.method << " " << c.target;
    }
  }
}

// The path is decoded, while rawPath and the query keep their escapes. Only the raw form can tell
// an escaped slash from a separator: a%2Fb is one segment, though it decodes to a/b.
TEST(SetTarget, OriginAndAbsoluteForms) {
  http::Request r;
  ASSERT_TRUE(http::setTarget(r, "/v1/tasks/a%20b?x=%41"));
  EXPECT_EQ(r.path, "/v1/tasks/a b");
  EXPECT_EQ(r.rawPath, "/v1/tasks/a%20b");
  EXPECT_EQ(r.query, "x=%41");
  // The absolute form loses its scheme, host and port. The request is reused, so this also shows
  // that the earlier path and query are replaced.
  ASSERT_TRUE(http::setTarget(r, "http://example.test:8080/healthz?q"));
  EXPECT_EQ(r.path, "/healthz");
  EXPECT_EQ(r.query, "q");
  // A missing path becomes "/", so the router has a path to match.
  ASSERT_TRUE(http::setTarget(r, "http://example.test"));
  EXPECT_EQ(r.path, "/");
  // An escape needs two hex digits: zz has none, and the 4 on the next line is cut short. Both
  // make the whole target invalid instead of being kept as literal text.
  EXPECT_FALSE(http::setTarget(r, "/bad%zz"));
  EXPECT_FALSE(http::setTarget(r, "/bad%4"));
  EXPECT_FALSE(http::setTarget(r, "*"));
  EXPECT_FALSE(http::setTarget(r, "ftp://x/y"));
}

// Empty text means the default of 60. Otherwise the whole text must be a decimal number from 10 to
// 3600, both ends included, and anything else gives an empty optional rather than the nearest
// allowed value.
TEST(LeaseSeconds, Table) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  // Leading zeros do not count against the number: 25 characters can still mean 60. Overflow
  // therefore has to be judged by value and not by length, and the long row of nines must be
  // refused, not wrapped into range.
  const Case cases[] = {
      {"", 60},
      {"60", 60},
      {"10", 10},
      {"3600", 3600},
      {"+60", 60},
      {"060", 60},
      {"0000000000000000000000060", 60},
      {"9", {}},
      {"3601", {}},
      {"-60", {}},
      {"abc", {}},
      {"60s", {}},
      {" 60", {}},
      {"60 ", {}},
      {"+", {}},
      {"-", {}},
      {"6_0", {}},
      {"99999999999999999999999", {}},
      {"0x10", {}},
      {"1e2", {}},
      {"+-60", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseLeaseSeconds(c.text), c.want) << "'" << c.text << "'";
  }
}

TEST(DecodeJSON, BodyLimitIsExactlyOneMebibyte) {
  std::string name;
  auto decode = [&](const http::Request& r) {
    return http::decodeJSON(r, {json::field("name", &name)});
  };

  // {"name":"xxx…"} padded with trailing spaces to the exact size.
  std::string body = "{\"name\":\"x\"}";
  // The limit is 1024 * 1024 = 1048576 bytes. The object takes 12 of them, so 1048564 spaces are
  // added, and they count towards the size although they carry no data.
  body.resize(1048576, ' ');
  http::Request r;
  r.body = body;
  EXPECT_TRUE(decode(r));
  EXPECT_EQ(name, "x");

  // Now 1048577 bytes and still well-formed JSON, so size is the sole reason for the refusal.
  r.body.push_back(' ');
  EXPECT_FALSE(decode(r));  // a body that somehow got through unflagged

  http::Request flagged;
  flagged.bodyTooLarge = true;  // what the server hands over for a longer body
  EXPECT_FALSE(decode(flagged));
}

// Field names match in any letter case, but an unknown field, a value of the wrong type or a
// second value fails the whole body. A bare null is accepted, so success does not prove that a
// field was set.
TEST(DecodeJSON, OneValueThenOnlyWhiteSpace) {
  std::string token;
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {"{\"lease_token\":\"a\"}", true},
      {"{\"lease_token\":\"a\"}  \n\r\n\t ", true},
      {"  {\"LEASE_TOKEN\":\"a\"}", true},
      {"null", true},
      {"{\"lease_token\":\"a\"}{\"lease_token\":\"b\"}", false},
      {"{\"lease_token\":\"a\"} x", false},
      {"{\"lease_token\":\"a\",\"extra\":1}", false},
      {"{\"lease_token\":1}", false},
      {"", false},
      {"[]", false},
  };
  for (const Case& c : cases) {
    // The cases share one destination string, so each starts with it empty.
    token.clear();
    http::Request r;
    r.body = c.body;
    EXPECT_EQ(http::decodeJSON(r, {json::field("lease_token", &token)}), c.ok) << c.body;
  }
}

TEST(WriteJSON, SortedKeysEscapingAndNewline) {
  http::Response w;
  // Set beforehand to show that writeJSON replaces the content type and leaves unrelated headers
  // as they were.
  w.headers.set("Content-Type", "text/html");
  w.headers.set("Cache-Control", "no-store");
  http::writeJSON(w, 201,
                  http::JSONMap()
                      .str("task_id", "t")
                      .str("status", "queued")
                      .str("payload_hash", "<a&b>\xE2\x80\xA8"));
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(
      w.body,
      "{\"payload_hash\":\"\\u003ca\\u0026b\\u003e\\u2028\",\"status\":\"queued\",\"task_id\":"
      "\"t\"}\n");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");  // other headers kept

  http::Response e = http::errorResponse(401, "unauthorized");
  EXPECT_EQ(e.status, 401);
  EXPECT_EQ(e.body, "{\"error\":\"unauthorized\"}\n");

  // Keys sort by bytes, not by insertion or length.
  EXPECT_EQ(
      http::JSONMap().integer("b", 2).boolean("a", true).null("B").raw("aa", " [1, 2] ").encode(),
      "{\"B\":null,\"a\":true,\"aa\":[1,2],\"b\":2}");
}

TEST(WriteJSON, PassThroughIsCompactedInItsOwnOrder) {
  http::Response w;
  http::writeJSON(w, 200, http::RawJSON{"{\"z\": 1,\n  \"a\": [\"<x>\", {\"k\": \"a b\"}]}\n"});
  EXPECT_EQ(w.body, "{\"z\":1,\"a\":[\"\\u003cx\\u003e\",{\"k\":\"a b\"}]}\n");

  http::Response bad;
  // The text ends after the colon, so it cannot be compacted. The requested 200 gives way to a 500
  // with an empty body, and no half-written JSON is sent.
  http::writeJSON(bad, 200, http::RawJSON{"{\"broken\":"});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "");
}

TEST(Healthz, FixedBody) {
  http::Request r = makeRequest("GET", "/healthz");
  http::Response res = healthz(r);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"service\":\"vorn-coordinator\",\"status\":\"ok\"}\n");
  // Looked up in lower case here and as Content-Type elsewhere: header names match in any letter
  // case.
  EXPECT_EQ(res.headers.get("content-type"), "application/json");
}

// Only the shape is checked: 36 characters, hyphens in place, hex digits in either case, nothing
// around them. The version digit is not restricted (these samples have a 1), which is why the
// generator tests check it separately.
TEST(ValidUUID, Table) {
  EXPECT_TRUE(validUUID("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(validUUID("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_FALSE(validUUID("123e4567e89b12d3a456426614174000"));
  EXPECT_FALSE(validUUID("{123e4567-e89b-12d3-a456-426614174000}"));
  EXPECT_FALSE(validUUID("123e4567-e89b-12d3-a456-42661417400g"));
  EXPECT_FALSE(validUUID(" 123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(validUUID("123e4567-e89b-12d3-a456-426614174000\n"));
  EXPECT_FALSE(validUUID(""));
}

TEST(AllowedCapability, ExactNames) {
  for (const char* c : {"cpu", "gpu", "sha256_batch", "vector_add_f32"})
    EXPECT_TRUE(allowedCapability(c));
  // Names are compared whole and with case: no folding, no trimming, and the empty name is
  // refused.
  for (const char* c : {"CPU", "either", "", "cpu "}) EXPECT_FALSE(allowedCapability(c));
}

}  // namespace
}  // namespace vorn::coordinator
