// The console's file handler, called directly with hand-made requests.
#include "console_files.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "console_assets.h"

namespace vorn::coordinator {
namespace {

// Calls dashboardFiles directly with requests built in memory, so no server or socket is involved,
// and checks status, headers and body. Expected bodies are cut from the embedded files themselves,
// which lets the range tests compute offsets from the real sizes instead of fixed numbers. The
// path tests cover plain serving, the index redirect and unknown paths; the range tests cover
// single, multipart, merged, refused and ignored ranges. Answers of status 200, 206, 301, 404 and
// 416 are all held to this same policy.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'";

// Keeps target consistent with path and query: "/app.js" with "v=2" gives "/app.js?v=2", and an
// empty query adds no question mark. Tests that need another method overwrite it afterwards.
http::Request get(std::string path, std::string query = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  r.target = r.query.empty() ? r.path : r.path + "?" + r.query;
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  return r;
}

// An unknown name is recorded as a failure but does not stop the test, which goes on with an empty
// string.
std::string file(std::string_view name) {
  for (const auto& f : console::embeddedFiles()) {
    if (f.name == name) return std::string(f.body);
  }
  ADD_FAILURE() << "no embedded file " << name;
  return {};
}

void expectSecurityHeaders(const http::Response& res) {
  EXPECT_EQ(res.headers.get("Content-Security-Policy"), kPolicy);
  EXPECT_EQ(res.headers.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(ConsoleFilesTest, EmbedsTheFourFilesUnchanged) {
  // The count is exact, so embedding another file means changing this line as well.
  ASSERT_EQ(console::embeddedFiles().size(), 4u);
  EXPECT_TRUE(file("index.html").starts_with("<!doctype html>"));
  EXPECT_NE(file("index.html").find("<script src=\"/app.js\"></script>"), std::string::npos);
  // Multi-byte text must survive the build step byte for byte.
  EXPECT_NE(file("index.html").find("VORN · 算力控制台"), std::string::npos);
  EXPECT_NE(file("app.js").find("访问令牌无效，请重新连接。"), std::string::npos);
  EXPECT_NE(file("style.css").find("#102c36"), std::string::npos);
  // The charting library, loaded before the script that draws with it.
  EXPECT_NE(file("chart.min.js").find("Chart.js v"), std::string::npos);
  // Compares positions in the page. If the chart script were missing, find would return npos, the
  // largest value, and the comparison would fail too.
  EXPECT_LT(file("index.html").find("<script src=\"/assets/chart.min.js\"></script>"),
            file("index.html").find("<script src=\"/app.js\"></script>"));
}

TEST(ConsoleFilesTest, ServesEachFileWithItsType) {
  struct Case {
    std::string path, name, type;
  };
  for (const Case& c : std::vector<Case>{
           {"/", "index.html", "text/html; charset=utf-8"},
           {"/app.js", "app.js", "text/javascript; charset=utf-8"},
           {"/style.css", "style.css", "text/css; charset=utf-8"},
           {"/assets/chart.min.js", "chart.min.js", "text/javascript; charset=utf-8"},
       }) {
    SCOPED_TRACE(c.path);
    for (const char* method : {"GET", "HEAD"}) {
      // The query must not affect which file is found.
      http::Request r = get(c.path, "v=2");
      r.method = method;
      http::Response res = dashboardFiles(r);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.headers.get("Content-Type"), c.type);
      EXPECT_EQ(res.headers.get("Accept-Ranges"), "bytes");
      EXPECT_EQ(res.body, file(c.name));  // the server drops it for HEAD
      expectSecurityHeaders(res);
      // The compiled-in files carry no time or version to validate against.
      for (const char* absent : {"Last-Modified", "ETag", "Cache-Control", "Expires"}) {
        EXPECT_FALSE(res.headers.has(absent)) << absent;
      }
    }
  }
}

TEST(ConsoleFilesTest, IndexRedirectsToItsFolder) {
  http::Response res = dashboardFiles(get("/index.html"));
  EXPECT_EQ(res.status, 301);
  // The relative form stays correct if the console is served below a path prefix. The check at the
  // end of the test shows that a query is carried over to the new address.
  EXPECT_EQ(res.headers.get("Location"), "./");
  EXPECT_TRUE(res.body.empty());
  expectSecurityHeaders(res);

  EXPECT_EQ(dashboardFiles(get("/index.html", "token=x")).headers.get("Location"), "./?token=x");
}

TEST(ConsoleFilesTest, UnknownPathsAnswerPlainNotFound) {
  // Most of these are near misses of real paths: matching is exact in case and trailing slash, the
  // chart library exists only below /assets/ and app.js only at the root. The /v1 paths show that
  // the handler has no special answer for API addresses.
  for (const char* path :
       {"/index.htm", "/APP.JS", "/app.js/", "/web/app.js", "/style.css.map", "/chart.min.js",
        "/assets/", "/assets/app.js", "/favicon.ico", "/v1/tasks", "/v1/dashboard/", "//"}) {
    SCOPED_TRACE(path);
    http::Response res = dashboardFiles(get(path));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    expectSecurityHeaders(res);
  }
}

TEST(ConsoleFilesTest, AnswersSingleByteRanges) {
  const std::string css = file("style.css");
  const std::string n = std::to_string(css.size());
  const std::size_t last = css.size() - 1;
  struct Case {
    std::string range;
    std::size_t start, length;
  };
  // Both ends of a range are inclusive, so 0-9 is 10 bytes and " 2 - 4 " is 3. Ends and suffixes
  // beyond the file are cut to its size, and the reply is still 206 even when that yields the
  // whole file. In the last case the first range starts at the size, one past the last byte, and
  // is dropped; the one left is answered as a plain single range.
  for (const Case& c : std::vector<Case>{
           {"bytes=0-9", 0, 10},
           {"bytes=10-", 10, css.size() - 10},
           {"bytes=-5", css.size() - 5, 5},
           {"bytes=-999999999", 0, css.size()},       // suffix longer than the file
           {"bytes=7-999999999", 7, css.size() - 7},  // end past the file
           {"bytes=" + std::to_string(last) + "-", last, 1},
           {"bytes= 2 - 4 ,", 2, 3},         // blanks and an empty element
           {"bytes=" + n + "-, 0-0", 0, 1},  // only the overlapping range counts
       }) {
    SCOPED_TRACE(c.range);
    http::Response res = dashboardFiles(get("/style.css", {}, {{"Range", c.range}}));
    EXPECT_EQ(res.status, 206);
    // The end is start + length - 1, so a start of 2 and a length of 3 read "bytes 2-4/" and the
    // file size.
    EXPECT_EQ(res.headers.get("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                                    std::to_string(c.start + c.length - 1) + "/" +
                                                    n);
    EXPECT_EQ(res.headers.get("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(res.body, css.substr(c.start, c.length));
    expectSecurityHeaders(res);
  }
}

TEST(ConsoleFilesTest, AnswersSeveralRangesAsMultipart) {
  const std::string js = file("app.js");
  const std::string n = std::to_string(js.size());
  http::Response res = dashboardFiles(get("/app.js", {}, {{"Range", "bytes=0-4,-3"}}));
  ASSERT_EQ(res.status, 206);
  std::string_view type = res.headers.get("Content-Type");
  const std::string_view prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is taken from the header because it is not known beforehand. The body can then be
  // compared in full, which ties the separators in it to the announced value.
  const std::string boundary(type.substr(prefix.size()));
  ASSERT_FALSE(boundary.empty());
  EXPECT_EQ(res.body, "--" + boundary + "\r\nContent-Range: bytes 0-4/" + n +
                          "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" +
                          js.substr(0, 5) + "\r\n--" + boundary + "\r\nContent-Range: bytes " +
                          std::to_string(js.size() - 3) + "-" + std::to_string(js.size() - 1) +
                          "/" + n + "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n" +
                          js.substr(js.size() - 3) + "\r\n--" + boundary + "--\r\n");
  // With several parts the range belongs in each part's own headers, not in those of the reply.
  EXPECT_FALSE(res.headers.has("Content-Range"));
  expectSecurityHeaders(res);
}

// Thousands of tiny ranges must not make the reply many times the file:
// close ones merge, and parts that would outgrow the file give the file.
TEST(ConsoleFilesTest, ManyRangesNeverOutgrowTheFile) {
  const std::string js = file("app.js");
  const std::string n = std::to_string(js.size());
  // Builds count ranges of one byte, step bytes apart: spaced(2, 3) gives "bytes=0-0,2-2,4-4".
  auto spaced = [&](std::size_t step, std::size_t count) {
    std::string r = "bytes=";
    for (std::size_t i = 0; i < count; ++i) {
      r += (i ? "," : "") + std::to_string(i * step) + "-" + std::to_string(i * step);
    }
    return r;
  };
  struct Case {
    std::string range;
    int status;
    std::string content_range;  // for a single merged part
    std::size_t parts;          // for multipart
  };
  // Three ranges at this distance start at 0, every and 2 * every, which is at most size - 2 and
  // so still inside the file.
  const std::size_t every = js.size() / 2 - 1;  // far enough apart to stay separate
  // The 6500 ranges end at 6499 * 2 = 12998 and merge across their one-byte gaps into a single
  // part. In the second case 0-99, 50-149 and 100-199 become 0-199, which also covers 0-0, and the
  // last 10 bytes stay apart, giving two parts. In the third, 0-9 and 10-19 join while 300-399
  // stays separate.
  for (const Case& c : std::vector<Case>{
           {spaced(2, 6500), 206, "bytes 0-12998/" + n, 0},
           {"bytes=0-99,50-149,100-199,-10,0-0", 206, "", 2},
           {"bytes=300-399,0-9,10-19", 206, "", 2},
           {spaced(102, js.size() / 102), 200, "", 0},  // parts would outgrow the file
           {spaced(every, 3), 206, "", 3},
       }) {
    // Shortened because the generated range lists run to thousands of entries.
    SCOPED_TRACE(c.range.substr(0, 60));
    http::Response res = dashboardFiles(get("/app.js", {}, {{"Range", c.range}}));
    EXPECT_EQ(res.status, c.status);
    EXPECT_LE(res.body.size(), js.size());
    if (c.status == 200) {
      // A plain comparison inside EXPECT_TRUE keeps a failure from printing the whole script
      // twice.
      EXPECT_TRUE(res.body == js);
    }
    if (!c.content_range.empty()) {
      EXPECT_EQ(res.headers.get("Content-Range"), c.content_range);
      // Bytes 0 to 12998 inclusive are 12999 bytes, including those in the gaps that nobody asked
      // for.
      EXPECT_EQ(res.body, js.substr(0, 12999));
    }
    if (c.parts > 0) {
      std::size_t found = 0;
      for (std::size_t at = 0;
           (at = res.body.find("Content-Range: bytes ", at)) != std::string::npos; ++at) {
        ++found;
      }
      EXPECT_EQ(found, c.parts);
    }
  }
  // Merged parts come in ascending order, each covering what was asked.
  http::Response res =
      dashboardFiles(get("/app.js", {}, {{"Range", "bytes=300-399,0-9,10-19,350-420"}}));
  // 300-399 and 350-420 overlap and become 300-420, which is 121 bytes; 0-9 and 10-19 only touch
  // and become 0-19. The request named the higher range first, yet it comes second in the reply.
  ASSERT_EQ(res.status, 206);
  std::size_t first = res.body.find("Content-Range: bytes 0-19/" + n);
  std::size_t second = res.body.find("Content-Range: bytes 300-420/" + n);
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(res.body.find(js.substr(300, 121)), std::string::npos);
}

TEST(ConsoleFilesTest, RefusesRangesOutsideTheFileOrMalformed) {
  const std::string n = std::to_string(file("index.html").size());
  // A start equal to the size is already outside, "-0" asks for no bytes, and 5-2 runs backwards.
  // One malformed element spoils the whole header, as in "0-1,x", unlike a well-formed range
  // outside the file, which is skipped if another one fits. The last number is too large for 64
  // bits.
  for (const std::string& range : std::vector<std::string>{
           "bytes=" + n + "-", "bytes=" + n + "-" + n, "bytes=-0", "bytes=5-2", "bytes=abc",
           "bytes=1", "bytes=+1-2", "bytes=0-1,x", "bytes=99999999999999999999-"}) {
    SCOPED_TRACE(range);
    http::Response res = dashboardFiles(get("/", {}, {{"Range", range}}));
    EXPECT_EQ(res.status, 416);
    // The star stands in for a range, and the size after it tells the client what it could have
    // asked for.
    EXPECT_EQ(res.headers.get("Content-Range"), "bytes */" + n);
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    expectSecurityHeaders(res);
  }
}

TEST(ConsoleFilesTest, SendsTheWholeFileWhenTheRangeCannotApply) {
  const std::string page = file("index.html");
  // In these cases the Range header is ignored instead of refused, so the answer is 200 and not
  // 416. Two times "0-" would send the file twice, which is more than sending it once. If-Range
  // asks for a matching version, and since the files carry no ETag, none can match.
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"Range", "items=0-5"}},                          // unknown unit
           {{"Range", "bytes="}},                             // no range at all
           {{"Range", "bytes=0-,0-"}},                        // more than the file itself
           {{"Range", "bytes=0-5"}, {"If-Range", "\"v1\""}},  // no validator can match
       }) {
    http::Response res = dashboardFiles(get("/", {}, headers));
    EXPECT_EQ(res.status, 200) << headers[0].second;
    EXPECT_EQ(res.body, page);
    // Without this check a full body could still be mislabelled as a part.
    EXPECT_FALSE(res.headers.has("Content-Range"));
  }
}

}  // namespace
}  // namespace vorn::coordinator
