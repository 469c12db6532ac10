#include "api.h"

#include <cstdio>
#include <iostream>
#include <utility>

#include "vorn/json.h"

namespace vorn::cli {
namespace {

// A batch of 1,000 tasks, or a page of results, may take a while on a busy
// coordinator; the client's own 5 seconds are meant for a worker's small
// requests.
constexpr std::chrono::seconds kExtraTime{55};

// Terminals must not receive a coordinator's or a proxy's control characters.
std::string printable(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

Api::Api(std::string base_url, std::string token, std::unique_ptr<worker::HttpClient> http)
    : base_(std::move(base_url)), token_(std::move(token)), http_(std::move(http)) {}

Reply Api::get(std::string_view target, size_t max_body) {
  worker::HttpRequest request;
  request.method = "GET";
  request.url = base_ + std::string(target);
  request.max_body = max_body;
  return send(std::move(request));
}

Reply Api::post(std::string_view target, std::string body) {
  worker::HttpRequest request;
  request.method = "POST";
  request.url = base_ + std::string(target);
  request.json_body = !body.empty();
  request.body = std::move(body);
  return send(std::move(request));
}

Reply Api::send(worker::HttpRequest request) {
  request.headers.emplace_back("Authorization", "Bearer " + token_);
  request.extra_time = kExtraTime;
  Reply reply;
  worker::Result<worker::HttpResponse> r = http_->send(request);
  if (!r) {
    // The client says "error sending request for url (URL): reason".
    const std::string& m = r.error().message;
    const std::string prefix = "error sending request for url (" + request.url + "): ";
    reply.failure = m.rfind(prefix, 0) == 0 ? m.substr(prefix.size()) : m;
    reply.too_large = reply.failure.rfind("reply body larger than", 0) == 0;
    return reply;
  }
  reply.reached = true;
  reply.status = r->status;
  reply.body = std::move(r->body);
  return reply;
}

std::string unreachable_text(const Api& api, const Reply& reply) {
  return "cannot reach the coordinator at " + api.base_url() + ": " + printable(reply.failure);
}

std::string refusal_text(const Reply& reply) {
  std::string text = std::to_string(reply.status);
  json::Document doc;
  if (doc.Parse(reply.body).ok() && doc.root().is_object()) {
    if (auto e = doc.root().find("error"); e && e->is_string()) {
      text += ' ';
      text += printable(e->string_value());
      if (auto d = doc.root().find("detail"); d && d->is_string()) {
        text += ": " + printable(d->string_value());
      }
      return text;
    }
  }
  std::string_view body = reply.body;
  body = body.substr(0, body.find('\n'));
  if (!body.empty()) {
    text += ' ';
    text += printable(body);
  }
  return text;
}

int report_failure(const Api& api, const Reply& reply, std::string_view what) {
  if (!reply.reached) {
    std::cerr << "vorn: " << unreachable_text(api, reply) << "\n";
    return kExitUnreachable;
  }
  std::cerr << "vorn: ";
  if (!what.empty()) std::cerr << what << ": ";
  std::cerr << refusal_text(reply) << "\n";
  return kExitRefused;
}

std::string query_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == ',' || c == ':') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vorn::cli
