#include "agent.h"

#include <algorithm>
#include <exception>
#include <future>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>

#include "address.h"
#include "hardware.h"
#include "self_test.h"
#include "terminal.h"
#include "vorn/json_writer.h"

namespace vorn::worker {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kRetryWait{5};
constexpr std::chrono::seconds kIdleWait{2};
// Back-off for a renewal or result that failed while the lease still runs.
constexpr std::chrono::seconds kFirstBackOff{1};
constexpr std::chrono::seconds kMaxBackOff{4};
constexpr std::chrono::milliseconds kMinBackOff{100};
// Far beyond any lease the coordinator grants, and far from the clock's range.
constexpr uint64_t kMaxLeaseSeconds = 365ull * 24 * 3600;

void say(const std::string& line) {
  std::cout << printable(line) << std::endl;
}
void complain(const std::string& label, const Error& error) {
  std::cerr << label << printable(error.message) << std::endl;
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
  std::string body;
  json::Writer w(&body, json::Escaping::kStandard);
  w.begin_object();
  w.key("lease_token");
  w.string(task.lease_token);
  if (!result.empty()) {
    w.key("result");
    w.raw(result);
  }
  w.end_object();
  return body;
}

HttpRequest lease_request(const std::string& base_url, const Identity& identity, const Task& task,
                          const char* what, std::string_view result = {}) {
  HttpRequest request =
      worker_request("POST", base_url + "/v1/worker/tasks/" + task.task_id + "/" + what, identity);
  request.body = lease_body(task, result);
  request.json_body = true;
  request.keep_body = false;
  return request;
}

// When to try again after a failure at `now`: the back-off (which then
// grows), but never later than halfway to the lease end, so that a try still
// goes out while the lease runs.
Clock::time_point next_try(Clock::time_point now, Clock::time_point lease_end,
                           Clock::duration* back_off) {
  Clock::duration wait = std::min<Clock::duration>(*back_off, (lease_end - now) / 2);
  *back_off = std::min<Clock::duration>(*back_off * 2, kMaxBackOff);
  return now + std::max<Clock::duration>(wait, kMinBackOff);
}

// The task's lease as the worker knows it. It ends `lease_seconds` after the
// last request the coordinator granted (the claim, then each renewal),
// counted on the worker's own clock from when that request was sent, so the
// estimate errs early. A 409 loses the lease, and so does a failure that
// leaves it in doubt past that end; a failure before the end is taken for a
// passing outage of the coordinator and retried, as the coordinator's own
// checks make a late or repeated request harmless.
struct Lease {
  Clock::duration length;
  Clock::time_point end;
  bool refused = false;   // the coordinator answered 409
  bool in_doubt = false;  // the last renewal failed
  std::optional<Clock::time_point> retry_at;
  Clock::duration back_off = kFirstBackOff;

  // Whether a request may still go out under this lease; without doubt the
  // coordinator's answer decides, even past the estimated end.
  bool held(Clock::time_point now) const { return !refused && !(in_doubt && now >= end); }
  // Whether a failure at `now` leaves the lease to be retried.
  bool survives_failure(Clock::time_point now) const { return !refused && now < end; }
};

void renew(HttpClient& client, const std::string& base_url, const Identity& identity,
           const Task& task, Lease* lease) {
  lease->retry_at.reset();
  const Clock::time_point sent = Clock::now();
  Result<HttpResponse> reply = client.send(lease_request(base_url, identity, task, "lease"));
  if (reply && reply->status >= 200 && reply->status <= 299) {
    lease->end = sent + lease->length;
    lease->in_doubt = false;
    lease->back_off = kFirstBackOff;
    return;
  }
  if (reply && reply->status == 409) {
    lease->refused = true;
    return;
  }
  if (!reply) complain("Lease renewal error: ", reply.error());
  lease->in_doubt = true;
  const Clock::time_point now = Clock::now();
  if (lease->held(now)) lease->retry_at = next_try(now, lease->end, &lease->back_off);
}

// The renewal ticker's work: at each tick a heartbeat and, while the lease is
// held, a renewal; between ticks, the retry of a failed renewal when it is due.
class LeaseKeeper {
 public:
  LeaseKeeper(HttpClient& client, const std::string& base_url, const Identity& identity,
              const Task& task, Clock::time_point claimed_at, Clock::time_point started)
      : client_(client),
        base_url_(base_url),
        identity_(identity),
        task_(task),
        period_(renewal_period(task.lease_seconds)),
        next_tick_(started + period_) {
    lease_.length = std::chrono::seconds(std::min(task.lease_seconds, kMaxLeaseSeconds));
    lease_.end = claimed_at + lease_.length;
  }

  const Lease& lease() const { return lease_; }

  // When the next piece of work falls due.
  Clock::time_point next_due() const {
    return lease_.retry_at ? std::min(*lease_.retry_at, next_tick_) : next_tick_;
  }

  // Does the work that is due now. Ticks that fell due while earlier work
  // ran are caught up one after another rather than skipped.
  void run_due() {
    const Clock::time_point now = Clock::now();
    if (now >= next_tick_) {
      next_tick_ += period_;
      if (Status beat = heartbeat(client_, base_url_, identity_); !beat) {
        complain("Heartbeat renewal failed: ", beat.error());
      }
      if (lease_.held(Clock::now())) renew(client_, base_url_, identity_, task_, &lease_);
    } else if (lease_.retry_at && now >= *lease_.retry_at) {
      if (lease_.held(now)) renew(client_, base_url_, identity_, task_, &lease_);
    }
    if (!lease_.held(Clock::now())) lease_.retry_at.reset();
  }

 private:
  HttpClient& client_;
  const std::string& base_url_;
  const Identity& identity_;
  const Task& task_;
  const Clock::duration period_;
  Clock::time_point next_tick_;
  Lease lease_;
};

// Posts the result, retrying failures other than 409 and 422 while the lease
// holds; the keeper goes on renewing meanwhile.
Status submit_result(HttpClient& client, const std::string& base_url, const Identity& identity,
                     const Task& task, const std::string& result, LeaseKeeper* keeper) {
  const HttpRequest submit = lease_request(base_url, identity, task, "result", result);
  Clock::duration back_off = kFirstBackOff;
  for (;;) {
    Result<HttpResponse> reply = client.send(submit);
    if (reply && reply->status < 400) return Status();
    // A refusal is final: the lease is gone (409) or the result rejected (422).
    if (reply && (reply->status == 409 || reply->status == 422)) {
      return status_error(reply->status, submit.url);
    }
    const Error failure = reply ? status_error(reply->status, submit.url) : reply.error();
    if (!keeper->lease().survives_failure(Clock::now())) return failure;
    const Clock::time_point again = next_try(Clock::now(), keeper->lease().end, &back_off);
    while (Clock::now() < again) {
      std::this_thread::sleep_until(std::min(again, keeper->next_due()));
      if (Clock::now() < again) keeper->run_due();
      if (keeper->lease().refused) return Error("Lease lost; result discarded");
    }
    if (!keeper->lease().survives_failure(Clock::now())) return failure;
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
    const Clock::time_point asked = Clock::now();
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
    if (Status done = execute_and_submit(client, base_url, identity, task, gpu_worker, asked);
        !done) {
      complain("Task processing error: ", done.error());
    }
  }
}

}  // namespace

std::chrono::seconds renewal_period(uint64_t lease_seconds) {
  return std::chrono::seconds(std::clamp<uint64_t>(lease_seconds / 3, 1, 20));
}

Status heartbeat(HttpClient& client, const std::string& base_url, const Identity& identity) {
  HttpRequest request = worker_request("POST", base_url + "/v1/workers/heartbeat", identity);
  request.keep_body = false;
  Result<HttpResponse> reply = send_expecting_success(client, request);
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
                          const Task& task, const std::string& gpu_worker,
                          Clock::time_point claimed_at) {
  std::promise<Result<std::string>> promise;
  std::future<Result<std::string>> outcome = promise.get_future();
  const Clock::time_point started = Clock::now();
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

  LeaseKeeper keeper(client, base_url, identity, task, claimed_at, started);
  while (outcome.wait_until(keeper.next_due()) != std::future_status::ready) keeper.run_due();
  execution.join();

  std::optional<Result<std::string>> result;
  try {
    result.emplace(outcome.get());
  } catch (...) {
    return Error("worker execution thread failed");
  }
  if (!result->ok()) return result->error();
  if (!keeper.lease().held(Clock::now())) return Error("Lease lost; result discarded");

  if (Status posted = submit_result(client, base_url, identity, task, result->value(), &keeper);
      !posted) {
    return posted;
  }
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
