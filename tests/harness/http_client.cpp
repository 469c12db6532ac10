// A synchronous HTTP/1.1 client for tests, one connection per request.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

#include "harness/test_support.h"

namespace vorn::test {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, and a plain char above 127 may be negative.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Http() stores header names in lower case, so folding `name` the same way lets "Content-Type" and
// "content-type" find one entry.
bool HttpResponse::has_header(const std::string& name) const {
  return headers.count(Lower(name)) > 0;
}

std::string HttpResponse::header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Runs connect, write and read in turn through the overloads that throw, so a failure at any step
// lands in the one catch block and comes back as status 0 with the error text.
HttpResponse Http(int port, const std::string& method, const std::string& target,
                  const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  HttpResponse out;
  try {
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(port)));
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // insert() keeps fields that share a name, where set() would replace the earlier one, so a
    // test can send repeated headers.
    for (const auto& [k, v] : headers) req.insert(k, v);
    // A POST or PUT with an empty body still goes through prepare_payload(), which gives it
    // "Content-Length: 0"; an empty GET gets no length at all.
    if (!body.empty() || method == "POST" || method == "PUT") {
      req.body() = body;
      req.prepare_payload();
    }
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    // A HEAD reply may carry a Content-Length yet sends no body; without skip the parser would
    // wait for bytes that do not come.
    if (method == "HEAD") parser.skip(true);
    http::read(stream, buffer, parser);
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    out.body = res.body();
    for (const auto& field : res) {
      std::string name = Lower(std::string(field.name_string()));
      // A repeated name fails to insert and is appended instead: values "a" and "b" become "a, b".
      auto [it, inserted] = out.headers.emplace(name, std::string(field.value()));
      if (!inserted) it->second += ", " + std::string(field.value());
    }
    // Taking an error code keeps a failed shutdown from throwing, which would replace the reply
    // already stored in `out` with a failure.
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  } catch (const std::exception& e) {
    out.status = 0;
    out.body = e.what();
  }
  return out;
}

HttpResponse HttpClient::get(const std::string& target, const std::string& token) const {
  std::vector<std::pair<std::string, std::string>> h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return Http(port_, "GET", target, {}, h);
}

HttpResponse HttpClient::post(const std::string& target, const std::string& body,
                              const std::string& token) const {
  std::vector<std::pair<std::string, std::string>> h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return Http(port_, "POST", target, body, h);
}

HttpResponse HttpClient::request(
    const std::string& method, const std::string& target, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers) const {
  return Http(port_, method, target, body, headers);
}

EnrolledWorker EnrollWorker(const HttpClient& client, const std::vector<std::string>& capabilities,
                            const std::string& name) {
  std::string caps;
  // The comma depends on whether `caps` is still empty: {"a","b"} gives "a" and then "a","b",
  // while an empty list leaves the JSON array as [].
  for (const auto& c : capabilities) caps += (caps.empty() ? "\"" : ",\"") + c + "\"";
  std::string body = "{\"name\":\"" + name + "\",\"capabilities\":[" + caps +
                     "],\"cpu_cores\":4,\"memory_bytes\":1024}";
  HttpResponse r = client.request("POST", "/v1/workers/register", body,
                                  {{"X-Enrollment-Token", CoordinatorProcess::kEnrollmentToken}});
  EnrolledWorker w;
  // ADD_FAILURE marks the test failed but does not stop it, so the caller goes on with an empty id
  // and token.
  if (r.status != 201) {
    ADD_FAILURE() << "enrolment failed: " << r.status << " " << r.body;
    return w;
  }
  w.id = JsonMember(r.body, "worker_id").value_or("");
  w.token = JsonMember(r.body, "token").value_or("");
  return w;
}

}  // namespace vorn::test
