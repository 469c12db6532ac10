#include "agent.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "address.h"
#include "hardware.h"
#include "lease_keeper.h"
#include "process.h"
#include "self_test.h"
#include "stop.h"
#include "terminal.h"
#include "vorn/json_writer.h"
#include "vorn/worker_api.h"

namespace vorn::worker {
namespace {

constexpr std::chrono::seconds kRetryWait{5};
constexpr std::chrono::seconds kIdleWait{2};
// Every request but a long-poll claim ends within this.
constexpr std::chrono::seconds kRequestLimit{5};
// The pulse's heartbeat period: the longest renewal period, so that a busy
// worker is seen as often as a lone slot's renewals let it be.
constexpr std::chrono::seconds kPulsePeriod{20};

void say(const std::string& line) {
  // One write per line: several slots print at once.
  std::cout << (printable(line) + "\n") << std::flush;
}

HttpRequest worker_request(const std::string& method, std::string url, const Identity& identity) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers.push_back({"Authorization", "Bearer " + identity.token});
  return request;
}

// A LeaseRequest for a renewal or a release; a submission (a result's JSON
// text, never empty) is a ResultRequest.
std::string lease_body(const Task& task, std::string_view result = {}) {
  std::string body;
  json::Writer w(&body, json::Escaping::kStandard);
  if (result.empty()) {
    LeaseRequest lease{task.lease_token};
    json::write_record(w, lease_request_fields(&lease));
  } else {
    ResultRequest submission{task.lease_token, std::string(result)};
    json::write_record(w, result_request_fields(&submission));
  }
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

// Posts the result, retrying failures other than 409 and 422 while the lease
// holds; the keeper goes on renewing meanwhile.
Status submit_result(HttpClient& client, const std::string& base_url, const Identity& identity,
                     const Task& task, const std::string& result, Clock& clock,
                     LeaseKeeper* keeper) {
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
    if (!keeper->lease().survives_failure(clock.now())) return failure;
    const Clock::time_point again = next_try(clock.now(), keeper->lease().end, &back_off);
    while (clock.now() < again) {
      clock.sleep_until(std::min(again, keeper->next_due()));
      if (clock.now() < again) keeper->run_due();
      if (keeper->lease().refused) return Error("Lease lost; result discarded");
    }
    if (!keeper->lease().survives_failure(clock.now())) return failure;
  }
}

// The worker's one heartbeat while several slots run: sent on a thread of
// its own every kPulsePeriod, or kRetryWait after a failure, until end(). The
// slots claim only while the last one succeeded, as a lone slot claims only
// after its own.
class Pulse {
 public:
  void run(HttpClient& client, const std::string& base_url, const Identity& identity) {
    StopSignal& stop = stop_signal();
    while (!ended_.load()) {
      Status beat = heartbeat(client, base_url, identity);
      if (!beat) report_error("Heartbeat error: ", beat.error());
      live_.store(beat.ok());
      stop.wake();
      stop.wait_until(system_clock().now() + (beat ? kPulsePeriod : kRetryWait),
                      [this] { return ended_.load(); });
    }
  }
  bool live() const { return live_.load(); }
  void end() {
    ended_.store(true);
    stop_signal().wake();
  }

 private:
  std::atomic<bool> live_{false};
  std::atomic<bool> ended_{false};
};

// One slot: heartbeat (a lone slot) or the pulse, claim, execute, until a
// stop is asked for; then no claim goes out any more and the slot ends after
// its task in hand.
Ending run_slot(const Slot& slot, const Pulse* pulse) {
  Clock& clock = system_clock();
  StopSignal& stop = stop_signal();
  HttpClient& client = *slot.client;
  const std::string& base_url = slot.base_url;
  const Identity& identity = *slot.identity;
  // Waits for `d`, or less when a stop comes first.
  const auto pause = [&](Clock::duration d) {
    stop.wait_until(clock.now() + d, [&] { return stop.requested(); });
  };
  Ending ending = Ending::kFinished;
  // Long-poll claims until the coordinator refuses the wait parameter; then
  // plain claims with the idle wait between them.
  bool long_poll = true;
  while (!stop.requested()) {
    if (slot.sends_heartbeats) {
      if (Status beat = heartbeat(client, base_url, identity); !beat) {
        report_error("Heartbeat error: ", beat.error());
        pause(kRetryWait);
        continue;
      }
    } else if (!pulse->live()) {
      stop.wait_until(clock.now() + kRetryWait, [&] { return stop.requested() || pulse->live(); });
      continue;
    }
    if (stop.requested()) break;
    Clock::time_point asked = clock.now();
    bool refused = false;
    Result<std::optional<Task>> claimed =
        long_poll ? claim_task(client, base_url, identity, kClaimWait, &refused,
                               [&stop] { return stop.requested(); })
                  : claim_task(client, base_url, identity);
    // A stop ends a held claim at once; the coordinator drops it.
    if (stop.requested() && !(claimed && claimed->has_value())) break;
    if (!claimed && refused) {
      long_poll = false;
      continue;
    }
    if (!claimed) {
      report_error("Task claim error: ", claimed.error());
      pause(kRetryWait);
      continue;
    }
    const Clock::time_point answered = clock.now();
    if (!claimed->has_value()) {
      // A coordinator that held the claim has waited already; one that
      // answered at once does not hold (it ignores the parameter), so the
      // idle wait keeps its load as before.
      if (!long_poll || answered - asked < kClaimWait / 2) {
        pause(kIdleWait);
      }
      continue;
    }
    // A held claim took its task just before the reply, not when it was
    // asked; the lease is counted from no earlier than one request limit
    // before the reply, as for a plain claim.
    asked = std::max(asked, answered - kRequestLimit);
    const Task& task = **claimed;
    say("Received task: " + task.task_id + " attempt " + std::to_string(task.attempt));
    Result<Ending> done = execute_and_submit(slot, task, asked);
    if (!done) {
      report_error("Task processing error: ", done.error());
    } else if (*done == Ending::kExecutionLeftRunning) {
      ending = *done;
      break;
    }
  }
  return ending;
}

// Runs the slots until a stop: the first on the calling thread, the others
// on threads of their own, and with more than one the pulse on another.
// `clients` holds one client per slot, and the pulse's last when it runs.
Ending run_slots(const std::vector<std::unique_ptr<HttpClient>>& clients, const Slot& shared,
                 size_t slots) {
  StopSignal& stop = stop_signal();
  stop.arm();
  Pulse pulse;
  std::thread pulse_thread;
  std::vector<std::thread> others;
  std::vector<Ending> endings(slots, Ending::kFinished);
  std::vector<Slot> each(slots, shared);
  for (size_t i = 0; i < slots; ++i) {
    each[i].client = clients[i].get();
    each[i].sends_heartbeats = slots == 1;
  }
  try {
    if (slots > 1) {
      pulse_thread =
          std::thread([&] { pulse.run(*clients[slots], shared.base_url, *shared.identity); });
    }
    for (size_t i = 1; i < slots; ++i) {
      others.emplace_back([&, i] { endings[i] = run_slot(each[i], &pulse); });
    }
  } catch (const std::system_error& e) {
    // Fewer slots work, or with none but the first, that one without a
    // pulse sends its own heartbeats.
    report_error("Slot start error: ", Error(e.what()));
    if (!pulse_thread.joinable()) each[0].sends_heartbeats = true;
  }
  endings[0] = run_slot(each[0], &pulse);
  for (std::thread& t : others) t.join();
  pulse.end();
  if (pulse_thread.joinable()) pulse_thread.join();
  stop.disarm();

  const bool left_running =
      std::find(endings.begin(), endings.end(), Ending::kExecutionLeftRunning) != endings.end();
  // Every slot has handed its task back by now; the runners still working
  // for them go.
  if (left_running) kill_running_children();
  say("Worker stopped");
  return left_running ? Ending::kExecutionLeftRunning : Ending::kFinished;
}

}  // namespace

size_t slot_count(uint32_t asked, const Hardware& hardware) {
  if (asked != kAutoSlots) return asked;
  return static_cast<size_t>(std::clamp<uint64_t>(hardware.cpu_cores, 1, kMaxSlots));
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
  return claim_task(client, base_url, identity, std::chrono::seconds(0), nullptr);
}

Result<std::optional<Task>> claim_task(HttpClient& client, const std::string& base_url,
                                       const Identity& identity, std::chrono::seconds wait,
                                       bool* refused, std::function<bool()> abandon) {
  std::string url = base_url + "/v1/worker/tasks/claim";
  if (wait.count() > 0) url += "?wait=" + std::to_string(wait.count());
  HttpRequest request = worker_request("GET", std::move(url), identity);
  request.extra_time = wait;
  request.abandon = std::move(abandon);
  Result<HttpResponse> reply = client.send(request);
  if (!reply) return reply.error();
  if (reply->status >= 400) {
    if (refused && reply->status == 400) *refused = true;
    return status_error(reply->status, request.url);
  }
  if (reply->status == 204) return std::optional<Task>();
  Result<Task> task = decode_task(reply->body);
  if (!task) return task.error();
  return std::optional<Task>(std::move(task).value());
}

Status release_task(HttpClient& client, const std::string& base_url, const Identity& identity,
                    const Task& task) {
  Result<HttpResponse> reply =
      send_expecting_success(client, lease_request(base_url, identity, task, "release"));
  if (!reply) return reply.error();
  return Status();
}

Result<Ending> execute_and_submit(const Slot& slot, const Task& task,
                                  Clock::time_point claimed_at) {
  HttpClient& client = *slot.client;
  const std::string& base_url = slot.base_url;
  const Identity& identity = *slot.identity;
  std::promise<Result<std::string>> promise;
  std::future<Result<std::string>> outcome = promise.get_future();
  Clock& clock = system_clock();
  const Clock::time_point started = clock.now();
  std::thread execution;
  try {
    execution = std::thread([task_copy = task, runner = slot.gpu_worker, gpus = slot.gpus,
                             promise = std::move(promise)]() mutable {
      try {
        promise.set_value(execute_task(task_copy, runner, gpus.get()));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
      stop_signal().wake();
    });
  } catch (const std::exception&) {
    return Error("worker execution thread failed");
  }

  LeaseRequests requests;
  if (slot.sends_heartbeats) {
    requests.heartbeat = [&] { return heartbeat(client, base_url, identity); };
  }
  requests.renew = [&]() -> Result<long> {
    Result<HttpResponse> reply = client.send(lease_request(base_url, identity, task, "lease"));
    if (!reply) return reply.error();
    return reply->status;
  };
  LeaseKeeper keeper(clock, std::move(requests), task.lease_seconds, claimed_at, started);
  StopSignal& stop = stop_signal();
  const auto ended = [&] {
    return outcome.wait_for(Clock::duration::zero()) == std::future_status::ready;
  };
  bool stopping = false;
  while (!ended()) {
    Clock::time_point wake_at = keeper.next_due();
    if (const std::optional<Clock::time_point> asked = stop.requested_at()) {
      if (!stopping) say("Finishing task before stopping: " + task.task_id);
      stopping = true;
      const Clock::time_point give_up = *asked + slot.grace_period;
      if (clock.now() >= give_up) {
        // The thread may go on computing until the process ends; the
        // runner, if any, goes once every slot has handed its task back
        // (killing it now could fail another slot's GPU task first).
        execution.detach();
        if (!keeper.lease().refused) {
          if (Status released = release_task(client, base_url, identity, task); released) {
            say("Task released: " + task.task_id);
          } else {
            report_error("Task release error: ", released.error());
          }
        }
        return Ending::kExecutionLeftRunning;
      }
      wake_at = std::min(wake_at, give_up);
    }
    stop.wait_until(wake_at, [&] { return ended() || (!stopping && stop.requested()); });
    keeper.run_due();
  }
  execution.join();

  std::optional<Result<std::string>> result;
  try {
    result.emplace(outcome.get());
  } catch (...) {
    return Error("worker execution thread failed");
  }
  if (!result->ok()) return result->error();
  if (!keeper.lease().held(clock.now())) return Error("Lease lost; result discarded");

  if (Status posted =
          submit_result(client, base_url, identity, task, result->value(), clock, &keeper);
      !posted) {
    return posted.error();
  }
  say("Task verified: " + task.task_id);
  return Ending::kFinished;
}

Result<Ending> run_main_sequence(const Args& args) {
  const std::string coordinator = base_url_from(args.coordinator);
  if (Status allowed = check_coordinator_url(coordinator); !allowed) return allowed.error();
  // Requests go where the checked URL points, stray white space aside.
  const std::string base_url = strip_url_noise(coordinator);

  Result<std::unique_ptr<HttpClient>> client = HttpClient::create();
  if (!client) return client.error();

  const Hardware hardware = detect_hardware();
  const bool gpu_ok = gpu_probe(hardware, args.gpu_worker);
  const std::vector<std::string> capabilities = capability_list(gpu_ok);
  for (const std::string& line : summary_lines(hardware, gpu_ok, capabilities)) say(line);

  if (args.check) {
    if (Status checked = run_self_test(gpu_ok, std::cout); !checked) return checked.error();
    return Ending::kFinished;
  }

  Result<Identity> identity = load_or_register(**client, base_url, args, hardware, capabilities);
  if (!identity) return identity.error();
  say("Worker ID: " + identity->worker_id);
  say("Connected to VORN");

  const size_t slots = slot_count(args.slots, hardware);
  // One client per slot, as a client serves one thread, and one more for
  // the pulse when there are several.
  std::vector<std::unique_ptr<HttpClient>> clients;
  clients.push_back(std::move(*client));
  while (clients.size() < (slots == 1 ? 1 : slots + 1)) {
    Result<std::unique_ptr<HttpClient>> more = HttpClient::create();
    if (!more) return more.error();
    clients.push_back(std::move(*more));
  }
  Slot shared;
  shared.base_url = base_url;
  shared.identity = &*identity;
  shared.gpu_worker = args.gpu_worker;
  shared.grace_period = std::chrono::seconds(args.grace_period);
  // A worker without a GPU found still lets one run through to the runner,
  // which then fails as it always has.
  shared.gpus = std::make_shared<GpuGate>(
      static_cast<std::ptrdiff_t>(std::clamp<uint64_t>(hardware.gpu_count, 1, slots)));
  return run_slots(clients, shared, slots);
}

}  // namespace vorn::worker
