// A blocking HTTP/1.1 client for the load generator: one libcurl handle, one
// kept-alive connection. Not thread-safe: one per thread.
#ifndef VORN_BENCH_COORDINATOR_HTTP_CLIENT_H_
#define VORN_BENCH_COORDINATOR_HTTP_CLIENT_H_

#include <string>
#include <utility>
#include <vector>

namespace vorn::bench {

struct Reply {
  int status = 0;  // 0 when the request failed on the way (body says why)
  std::string body;
};

class HttpClient {
 public:
  // `base` is "http://host:port" without a trailing slash.
  explicit HttpClient(std::string base);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `headers` are full header lines ("Authorization: Bearer x"). A POST with
  // an empty body still sends Content-Length: 0.
  Reply get(const std::string& path, const std::vector<std::string>& headers = {});
  Reply post(const std::string& path, const std::string& body,
             const std::vector<std::string>& headers = {});

 private:
  Reply perform(const std::string& path, const std::string* body,
                const std::vector<std::string>& headers);

  std::string base_;
  void* curl_;  // CURL*
};

// Call once before threads start, and once at the end.
void GlobalHttpInit();
void GlobalHttpCleanup();

}  // namespace vorn::bench

#endif  // VORN_BENCH_COORDINATOR_HTTP_CLIENT_H_
