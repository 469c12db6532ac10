/*
 * Runs blocking GET and POST requests on one reused libcurl handle and turns each outcome into a
 * Reply. Both public calls go through perform, which sets the URL, headers and method again for
 * each request, while collect gathers the body as it arrives. The process-wide setup has to run
 * before the first client is constructed.
 */
#include "http_client.h"

#include <curl/curl.h>

namespace vorn::bench {

namespace {

// libcurl may call this several times per response, so it appends. Returning a different byte
// count would abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

void GlobalHttpInit() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}
void GlobalHttpCleanup() {
  curl_global_cleanup();
}

HttpClient::HttpClient(std::string base) : base_(std::move(base)), curl_(curl_easy_init()) {}

HttpClient::~HttpClient() {
  curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Reply HttpClient::get(const std::string& path, const std::vector<std::string>& headers) {
  // The null body selects GET; post passes a pointer even for an empty string.
  return perform(path, nullptr, headers);
}

Reply HttpClient::post(const std::string& path, const std::string& body,
                       const std::vector<std::string>& headers) {
  return perform(path, &body, headers);
}

Reply HttpClient::perform(const std::string& path, const std::string* body,
                          const std::vector<std::string>& headers) {
  CURL* c = static_cast<CURL*>(curl_);
  Reply reply;
  if (!c) {
    reply.body = "curl_easy_init failed";
    return reply;
  }
  const std::string url = base_ + path;
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  if (body) list = curl_slist_append(list, "Content-Type: application/json");
  // Without this curl waits for "100 Continue" on larger bodies.
  list = curl_slist_append(list, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so the caller's string must stay unchanged until the
    // transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  CURLcode rc = curl_easy_perform(c);
  // The handle only borrows the list, so it is freed after the transfer; the next request sets a
  // new one.
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    reply.body = curl_easy_strerror(rc);
    return reply;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace vorn::bench
