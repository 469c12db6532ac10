// The coordinator's opt-in access log (VORN_ACCESS_LOG): one line per
// request, never a token, a query or a body; off by default.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "app/log.h"
#include "harness/test_support.h"

namespace vorn::test {
namespace {

// An empty string is no number here, and a sign or a point fails as well, so "<n>" needs at least
// one digit and nothing else.
bool Digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// True when `line` has the words of `pattern`, where "<n>" stands for a
// number and "<ms>" for a duration such as "0.125ms".
bool Matches(const std::string& line, const std::string& pattern) {
  // Both texts are split at blanks and compared word by word. The extraction skips runs of blanks,
  // so the spacing needs its own check at the end.
  std::istringstream l(line), p(pattern);
  std::string lw, pw;
  while (p >> pw) {
    if (!(l >> lw)) return false;
    if (pw == "<n>") {
      if (!Digits(lw)) return false;
    } else if (pw == "<ms>") {
      size_t dot = lw.find('.');
      // For "0.125ms" the point is at 1 and the size is 7, which is 1 + 6 for the point, three
      // digits and "ms". The size is tested before the substr calls behind it, since substr throws
      // when it starts past the end.
      if (dot == std::string::npos || lw.size() != dot + 6 || lw.substr(dot + 4) != "ms" ||
          !Digits(lw.substr(0, dot)) || !Digits(lw.substr(dot + 1, 3))) {
        return false;
      }
    } else if (lw != pw) {
      return false;
    }
  }
  // Words left over in the line fail, and so do two blanks in a row, such as an empty field would
  // leave.
  return !(l >> lw) && line.find("  ") == std::string::npos;
}

std::vector<std::string> AccessLines(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& m : LogMessages(log)) {
    // With position 0, rfind matches at the start of the message or not at all, so a message that
    // merely contains "access " is left out.
    if (m.rfind("access ", 0) == 0) out.push_back(m);
  }
  return out;
}

TEST(AccessLog, OneLinePerRequestWithoutSecrets) {
  TestDatabase db;
  CoordinatorProcess c;
  ASSERT_TRUE(c.start_for(db, {{"VORN_ACCESS_LOG", "1"}})) << c.stderr_text();
  HttpClient api(c.port());
  EnrolledWorker w = EnrollWorker(api, {"cpu", "sha256_batch"});
  ASSERT_FALSE(w.token.empty());

  const std::string ms = " <ms>";
  const std::string as_worker = ms + " worker=" + w.id;
  // A pattern ends in the worker id only where the worker's own token was sent. The long rows show
  // the cut at 1024 bytes: "/" and 1023 letters remain of a path of 60001, and 1024 letters of a
  // method of 30000.
  struct Case {
    std::string method, target, body, token;
    std::string line;  // pattern of the whole message (Matches)
  } cases[] = {
      {"GET", "/healthz?token=query-secret", "", "", "access GET /healthz 200 45" + ms},
      {"HEAD", "/healthz", "", "", "access HEAD /healthz 200 0" + ms},
      {"POST", "/v1/workers/heartbeat", "body-secret", w.token,
       "access POST /v1/workers/heartbeat 200 20" + as_worker},
      {"GET", "/v1/worker/tasks/claim", "", w.token,
       "access GET /v1/worker/tasks/claim 204 0" + as_worker},
      {"POST", "/v1/workers/heartbeat", "", "not-a-worker-token",
       "access POST /v1/workers/heartbeat 401 33" + ms},
      {"POST", "/v1/tasks",
       R"({"kind":"sha256_batch","payload":{"input":"body-secret","iterations":1}})",
       CoordinatorProcess::kApiToken, "access POST /v1/tasks 201 <n>" + ms},
      {"DELETE", "/v1/tasks/x%2Fy", "", CoordinatorProcess::kApiToken,
       "access DELETE /v1/tasks/x%2Fy 405 19" + ms},
      {"GET", "/" + std::string(60000, 'a') + "?q", "", "",
       "access GET /" + std::string(1023, 'a') + "...(cut) 404 19" + ms},
      {std::string(30000, 'M'), "/healthz", "", "",
       "access " + std::string(1024, 'M') + "...(cut) /healthz 405 19" + ms},
      {"GET", "/no/such/file", "", "", "access GET /no/such/file 404 19" + ms},
  };
  for (const Case& k : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty token sends no Authorization header at all, rather than an empty one.
    if (!k.token.empty()) headers.push_back({"Authorization", "Bearer " + k.token});
    HttpResponse r = api.request(k.method, k.target, k.body, headers);
    ASSERT_NE(r.status, 0) << r.body;
  }
  // The log is written by another process, so the test waits for the last request to show up
  // before it counts lines. A case added at the end of the table has to be named here instead.
  ASSERT_TRUE(c.wait_for_stderr("access GET /no/such/file"));

  std::vector<std::string> lines = AccessLines(c.stderr_text());
  // The enrolment came first, before any worker id existed.
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << c.stderr_text();
  EXPECT_TRUE(Matches(lines[0], "access POST /v1/workers/register 201 <n>" + ms)) << lines[0];
  // The requests went out one after another, so the log has them in table order, shifted by one
  // for the enrolment: cases[0] belongs to lines[1].
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(Matches(lines[i + 1], cases[i].line)) << lines[i + 1] << "\ndoes not match\n"
                                                      << cases[i].line;
  }
  // The search covers all of stderr, not just the access lines, so a secret in any other message
  // fails the test too.
  const std::string log = c.stderr_text();
  for (const std::string& secret : {w.token, std::string(CoordinatorProcess::kApiToken),
                                    std::string(CoordinatorProcess::kEnrollmentToken),
                                    std::string("query-secret"), std::string("body-secret")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
  }
}

// Unset, empty and "0" start with the log off. Any other value in the table stops the start with
// an error, even "1 ", so blanks are not trimmed.
TEST(AccessLog, OffUnlessSetToOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool starts;
  } cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"yes", false}, {"1 ", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value ? std::string("\"") + k.value + "\"" : "unset");
    TestDatabase db;
    CoordinatorProcess c;
    std::map<std::string, std::string> env;
    if (k.value != nullptr) env["VORN_ACCESS_LOG"] = k.value;
    // These cases build the environment by hand because the process is expected to exit by itself:
    // the test must not wait for a listening port, but for exit status 1. k.value is not null
    // here, as the unset case is one that starts.
    if (!k.starts) {
      CoordinatorProcess::Options o;
      o.env = {{"DATABASE_URL", db.url()},
               {"VORN_API_TOKEN", CoordinatorProcess::kApiToken},
               {"VORN_ENROLLMENT_TOKEN", CoordinatorProcess::kEnrollmentToken},
               {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(FreePort())},
               {"VORN_ACCESS_LOG", k.value}};
      o.wait_listening = false;
      ASSERT_TRUE(c.start(o));
      EXPECT_EQ(c.wait_exit(), 1);
      // Comparing the whole list shows that the complaint is the one message logged.
      EXPECT_EQ(LogMessages(c.stderr_text()),
                std::vector<std::string>{"VORN_ACCESS_LOG must be 0 or 1"});
      continue;
    }
    // The unset case names the variable in .unset, because leaving it out of a map of values would
    // not say that it has to be absent.
    if (k.value == nullptr) {
      ASSERT_TRUE(c.start({.env = {{"DATABASE_URL", db.url()},
                                   {"VORN_API_TOKEN", CoordinatorProcess::kApiToken},
                                   {"VORN_ENROLLMENT_TOKEN", CoordinatorProcess::kEnrollmentToken},
                                   {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(FreePort())}},
                           .unset = {"VORN_ACCESS_LOG"}}))
          << c.stderr_text();
    } else {
      ASSERT_TRUE(c.start_for(db, env)) << c.stderr_text();
    }
    HttpClient api(c.port());
    EnrolledWorker w = EnrollWorker(api, {"cpu"});
    // Both an anonymous and a worker request are made, as either would leave an access line if the
    // log were on.
    EXPECT_EQ(api.get("/healthz").status, 200);
    EXPECT_EQ(api.post("/v1/workers/heartbeat", "", w.token).status, 200);
    // Stopping first makes the log complete, with the shutdown message as its last entry.
    EXPECT_EQ(c.stop(), 0);
    EXPECT_EQ(LogMessages(c.stderr_text()),
              (std::vector<std::string>{
                  "VORN coordinator listening on 127.0.0.1:" + std::to_string(c.port()),
                  "shutting down VORN"}));
  }
}

// Calls the formatter directly, with fixed durations and bytes that are awkward to send over HTTP,
// so whole messages can be compared without placeholders.
TEST(AccessLog, FieldsStayApartAndOnOneLine) {
  using std::chrono::microseconds;
  std::string ones;  // 1023 bytes of escapes
  for (int i = 0; i < 341; ++i) ones += "%01";
  // Durations are microseconds shown as milliseconds with three decimals: 1204 gives 1.204ms. At
  // the limit, "/" and 1023 letters make 1024 bytes and stay whole. With 1021 letters the text is
  // at 1022, and "%20" would bring it to 1025, so the cut comes before the escape. Likewise 342
  // control bytes need 1026, and 341 escapes remain.
  struct Case {
    std::string method, path, worker;
    int status;
    std::size_t bytes;
    microseconds took;
    std::string message;
  } cases[] = {
      {"GET", "/v1/worker/tasks/claim", "5b1f0c9e-8d52-4a4e-9a53-2b7f2f1e0c11", 204, 0,
       microseconds(1204),
       "access GET /v1/worker/tasks/claim 204 0 1.204ms "
       "worker=5b1f0c9e-8d52-4a4e-9a53-2b7f2f1e0c11"},
      {"GET", "/a b\r\n2025/01/01 00:00:00 forged\x7f\xc3\xa9", "", 404, 19, microseconds(0),
       "access GET /a%20b%0D%0A2025/01/01%2000:00:00%20forged%7F%C3%A9 404 19 0.000ms"},
      {"POST", "/v1/tasks", "", 201, 123456, microseconds(2500000),
       "access POST /v1/tasks 201 123456 2500.000ms"},
      // The path is cut at 1 KiB of logged text, never inside an escape.
      {"GET", "/" + std::string(1023, 'a'), "", 404, 19, microseconds(0),
       "access GET /" + std::string(1023, 'a') + " 404 19 0.000ms"},
      {"GET", "/" + std::string(60000, 'a'), "", 404, 19, microseconds(0),
       "access GET /" + std::string(1023, 'a') + "...(cut) 404 19 0.000ms"},
      {"GET", "/" + std::string(1021, 'a') + " b", "", 404, 19, microseconds(0),
       "access GET /" + std::string(1021, 'a') + "...(cut) 404 19 0.000ms"},
      {"GET", std::string(342, '\x01'), "", 404, 19, microseconds(0),
       "access GET " + ones + "...(cut) 404 19 0.000ms"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(coordinator::accessLogMessage(k.method, k.path, k.status, k.bytes, k.took, k.worker),
              k.message);
  }
}

}  // namespace
}  // namespace vorn::test
