#include "agent.h"

#include <algorithm>
#include <exception>
#include <future>
#include <iostream>
#include <string_view>
#include <thread>

#include "address.h"
#include "hardware.h"
#include "json_io.h"
#include "self_test.h"

namespace vorn::worker {
namespace {

constexpr std::chrono::seconds kRetryWait{5};
constexpr std::chrono::seconds kIdleWait{2};

void say(const std::string& line) {
  std::cout << line << std::endl;
}
void complain(const std::string& label, const Error& error) {
  std::cerr << label << error.message << std::endl;
}

HttpRequest worker_request(const std::string& method, std::string url, const Identity& identity) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers.push_back({"Authorization", "Bearer " + identity.token});
  return request;
}

// {"lease_token":...} for a renewal; a submission adds the result's JSON text.
std::string lease_body(const Task& task, std::string_view result = {}) {
  std::string body = "{";
  append_json_string(body, "lease_token");
  body += ":";
  append_json_string(body, task.lease_token);
  if (!result.empty()) {
    body += ",\"result\":";
    body += result;
  }
  return body + "}";
}

// Sends a heartbeat and, while the lease holds, renews it; clears
// `lease_valid` when the renewal fails or is refused.
void renewal_tick(HttpClient& client, const std::string& base_url, const Identity& identity,
                  const Task& task, bool* lease_valid) {
  if (Status beat = heartbeat(client, base_url, identity); !beat) {
    complain("Heartbeat renewal failed: ", beat.error());
  }
  if (!*lease_valid) return;
  HttpRequest renew =
      worker_request("POST", base_url + "/v1/worker/tasks/" + task.task_id + "/lease", identity);
  renew.body = lease_body(task);
  renew.json_body = true;
  Result<HttpResponse> reply = client.send(renew);
  if (!reply) {
    complain("Lease renewal error: ", reply.error());
    *lease_valid = false;
  } else if (reply->status < 200 || reply->status > 299) {
    *lease_valid = false;
  }
}

[[noreturn]] void run_loop(HttpClient& client, const std::string& base_url,
                           const Identity& identity, const std::string& gpu_worker) {
  for (;;) {
    if (Status beat = heartbeat(client, base_url, identity); !beat) {
      complain("Heartbeat error: ", beat.error());
      std::this_thread::sleep_for(kRetryWait);
      continue;
    }
    Result<std::optional<Task>> claimed = claim_task(client, base_url, identity);
    if (!claimed) {
      complain("Task claim error: ", claimed.error());
      std::this_thread::sleep_for(kRetryWait);
      continue;
    }
    if (!claimed->has_value()) {
      std::this_thread::sleep_for(kIdleWait);
      continue;
    }
    const Task& task = **claimed;
    say("Received task: " + task.task_id + " attempt " + std::to_string(task.attempt));
    if (Status done = execute_and_submit(client, base_url, identity, task, gpu_worker); !done) {
      complain("Task processing error: ", done.error());
    }
  }
}

}  // namespace

std::chrono::seconds renewal_period(uint64_t lease_seconds) {
  return std::chrono::seconds(std::clamp<uint64_t>(lease_seconds / 3, 1, 20));
}

Status heartbeat(HttpClient& client, const std::string& base_url, const Identity& identity) {
  Result<HttpResponse> reply = send_expecting_success(
      client, worker_request("POST", base_url + "/v1/workers/heartbeat", identity));
  if (!reply) return reply.error();
  return Status();
}

Result<std::optional<Task>> claim_task(HttpClient& client, const std::string& base_url,
                                       const Identity& identity) {
  Result<HttpResponse> reply = send_expecting_success(
      client, worker_request("GET", base_url + "/v1/worker/tasks/claim", identity));
  if (!reply) return reply.error();
  if (reply->status == 204) return std::optional<Task>();
  Result<Task> task = decode_task(reply->body);
  if (!task) return task.error();
  return std::optional<Task>(std::move(task).value());
}

Status execute_and_submit(HttpClient& client, const std::string& base_url, const Identity& identity,
                          const Task& task, const std::string& gpu_worker) {
  std::promise<Result<std::string>> promise;
  std::future<Result<std::string>> outcome = promise.get_future();
  const auto started = std::chrono::steady_clock::now();
  std::thread execution;
  try {
    execution = std::thread(
        [task_copy = task, runner = gpu_worker, promise = std::move(promise)]() mutable {
          try {
            promise.set_value(execute_task(task_copy, runner));
          } catch (...) {
            promise.set_exception(std::current_exception());
          }
        });
  } catch (const std::exception&) {
    return Error("worker execution thread failed");
  }

  const auto period = renewal_period(task.lease_seconds);
  auto next_tick = started + period;
  bool lease_valid = true;
  // Ticks that fall due while a tick's requests run are caught up one after
  // another rather than skipped.
  while (outcome.wait_until(next_tick) != std::future_status::ready) {
    renewal_tick(client, base_url, identity, task, &lease_valid);
    next_tick += period;
  }
  execution.join();

  std::optional<Result<std::string>> result;
  try {
    result.emplace(outcome.get());
  } catch (...) {
    return Error("worker execution thread failed");
  }
  if (!result->ok()) return result->error();
  if (!lease_valid) return Error("Lease lost; result discarded");

  HttpRequest submit =
      worker_request("POST", base_url + "/v1/worker/tasks/" + task.task_id + "/result", identity);
  submit.body = lease_body(task, result->value());
  submit.json_body = true;
  Result<HttpResponse> reply = send_expecting_success(client, submit);
  if (!reply) return reply.error();
  say("Task verified: " + task.task_id);
  return Status();
}

Status run_main_sequence(const Args& args) {
  const std::string coordinator = base_url_from(args.coordinator);
  if (Status allowed = check_coordinator_url(coordinator); !allowed) return allowed;
  // Requests go where the checked URL points, stray white space aside.
  const std::string base_url = strip_url_noise(coordinator);

  Result<std::unique_ptr<HttpClient>> client = HttpClient::create();
  if (!client) return client.error();

  const Hardware hardware = detect_hardware();
  const bool gpu_ok = gpu_probe(hardware, args.gpu_worker);
  const std::vector<std::string> capabilities = capability_list(gpu_ok);
  for (const std::string& line : summary_lines(hardware, gpu_ok, capabilities)) say(line);

  if (args.check) return run_self_test(gpu_ok, std::cout);

  Result<Identity> identity = load_or_register(**client, base_url, args, hardware, capabilities);
  if (!identity) return identity.error();
  say("Worker ID: " + identity->worker_id);
  say("Connected to VORN");
  run_loop(**client, base_url, *identity, args.gpu_worker);
}

}  // namespace vorn::worker
