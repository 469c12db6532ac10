#include "http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <string_view>

namespace vorn::worker {
namespace {

constexpr long kRequestLimitMs = 5000;

// A request that may be abandoned, and whether its reply has begun.
struct Abandon {
  const std::function<bool()>* wanted;
  bool replying = false;
};

// libcurl's progress callback: a non-zero return aborts the transfer. A
// reply that has begun to arrive is read to its end: a claim's reply carries
// a lease, which is better handed back than dropped unread.
int abandon_check(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* a = static_cast<const Abandon*>(data);
  return !a->replying && (*a->wanted)() ? 1 : 0;
}

size_t note_reply_started(char*, size_t size, size_t count, void* data) {
  static_cast<Abandon*>(data)->replying = true;
  return size * count;
}

// Where a reply body goes, with the count that enforces the cap.
struct BodySink {
  std::string* body = nullptr;  // nullptr: dropped
  size_t max = kMaxReplyBody;
  size_t seen = 0;
  bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > sink->max - sink->seen) {
    sink->too_large = true;
    return 0;  // anything but n aborts the transfer
  }
  sink->seen += n;
  if (sink->body != nullptr) sink->body->append(data, n);
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// The header grammar's field value: no control characters but tab.
bool header_value_ok(std::string_view v) {
  for (char ch : v) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// libcurl leaves out a header whose value is blank unless it is written as
// "Name;"; an empty enrollment token must still arrive as an empty header.
std::string header_line(const std::string& name, const std::string& value) {
  if (value.find_first_not_of(" \t") == std::string::npos) return name + ";";
  return name + ": " + value;
}

bool starts_with_http(std::string_view url) {
  constexpr std::string_view kHttp = "http://";
  if (url.size() < kHttp.size()) return false;
  for (size_t i = 0; i < kHttp.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHttp[i]) return false;
  }
  return true;
}

// libcurl reads only the lower-case http_proxy (a safeguard for CGI programs,
// where HTTP_PROXY can come from a request header). This agent is no CGI
// program and honours the upper-case name too; NO_PROXY still applies.
const char* upper_case_http_proxy(std::string_view url) {
  if (!starts_with_http(url) || std::getenv("http_proxy") != nullptr) return nullptr;
  const char* proxy = std::getenv("HTTP_PROXY");
  return proxy != nullptr && *proxy != '\0' ? proxy : nullptr;
}

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// libcurl, unlike OpenSSL and the curl tool, ignores the usual variables that
// name a trust store, and a coordinator behind a front end with a private
// certificate authority needs them. Without them the system's roots apply.
const char* ca_file() {
  if (const char* f = non_empty_env("CURL_CA_BUNDLE")) return f;
  return non_empty_env("SSL_CERT_FILE");
}

const char* reason_phrase(long status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return nullptr;
  }
}

}  // namespace

Error status_error(long status, std::string_view url) {
  std::string kind = status >= 500 ? "server" : "client";
  std::string code = std::to_string(status);
  if (const char* phrase = reason_phrase(status)) code += std::string(" ") + phrase;
  return Error("HTTP status " + kind + " error (" + code + ") for url (" + std::string(url) + ")");
}

void HttpClient::EasyCleanup::operator()(void* handle) const {
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<std::unique_ptr<HttpClient>> HttpClient::create() {
  Handle handle(curl_easy_init());
  if (!handle) return Error("failed to initialise the HTTP client");
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(handle)));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  CURL* curl = static_cast<CURL*>(handle_.get());
  const std::string failed = "error sending request for url (" + request.url + ")";

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!header_value_ok(value)) return Error("builder error for url (" + request.url + ")");
    if (!headers.add(header_line(name, value))) return Error(failed + ": out of memory");
  }
  // libcurl would otherwise add a form content type to every POST and an
  // Expect handshake to large ones.
  bool added = headers.add(request.json_body ? "Content-Type: application/json" : "Content-Type:");
  added = added && headers.add("Expect:");
  if (!added) return Error(failed + ": out of memory");

  // Options persist on a reused handle, so reset everything per request; the
  // connection cache survives the reset.
  curl_easy_reset(curl);
  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                   kRequestLimitMs + static_cast<long>(request.extra_time.count()));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  Abandon abandon{&request.abandon};
  if (request.abandon) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abandon);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abandon_check);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &abandon);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, note_reply_started);
  }
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = ca_file()) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = non_empty_env("SSL_CERT_DIR")) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  if (const char* proxy = upper_case_http_proxy(request.url)) {
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy);
  }
  BodySink sink;
  sink.max = request.max_body;
  if (request.keep_body) sink.body = &response.body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // Refuses an announced length at once; the sink catches the rest.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(curl);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Error(failed + ": reply body larger than " + std::to_string(request.max_body >> 20) +
                 " MiB");
  }
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return Error(failed + ": " + reason);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<HttpResponse> send_expecting_success(HttpClient& client, const HttpRequest& request) {
  Result<HttpResponse> reply = client.send(request);
  if (reply && reply->status >= 400) return status_error(reply->status, request.url);
  return reply;
}

}  // namespace vorn::worker
