// vorn: the operator's command-line client of the coordinator.
#include <curl/curl.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "actions.h"
#include "api.h"
#include "export.h"
#include "listing.h"
#include "options.h"
#include "submit.h"

int main(int argc, char** argv) {
  using namespace vorn::cli;
  const std::vector<std::string> arguments(argv, argv + argc);
  Environment env;
  env.coordinator = std::getenv("VORN_COORDINATOR");
  env.token = std::getenv("VORN_API_TOKEN");
  std::variant<Options, Stop> parsed = parse_options(arguments, env);
  if (auto* stop = std::get_if<Stop>(&parsed)) {
    std::cout << stop->out << std::flush;
    std::cerr << stop->err << std::flush;
    return stop->status;
  }
  const Options& o = std::get<Options>(parsed);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto http = vorn::worker::HttpClient::create();
  if (!http) {
    std::cerr << "vorn: " << http.error().message << "\n";
    return kExitUnreachable;
  }
  Api api(o.coordinator, o.token, std::move(*http));

  using Run = int (*)(Api&, const Options&);
  static const std::map<std::string, Run> kCommands = {
      {"submit", run_submit}, {"tasks", run_tasks}, {"task", run_task},
      {"cancel", run_cancel}, {"retry", run_retry}, {"workers", run_workers},
      {"revoke", run_revoke}, {"stats", run_stats}, {"export", run_export},
  };
  const int status = kCommands.at(o.command)(api, o);
  std::cout << std::flush;
  curl_global_cleanup();
  return status;
}
