// Enrolment of test workers through the coordinator's API.
#include <gtest/gtest.h>

#include "harness/test_support.h"

namespace vorn::test {

// Registers a worker over HTTP with the enrollment token and fixed hardware figures, then takes
// its id and token from the reply. A status other than 201 records a test failure and returns the
// worker unfilled. Name and capabilities enter the JSON unescaped, so they must contain no quotes
// or backslashes.
EnrolledWorker EnrollWorker(const HttpClient& client, const std::vector<std::string>& capabilities,
                            const std::string& name) {
  std::string caps;
  for (const auto& c : capabilities) caps += (caps.empty() ? "\"" : ",\"") + c + "\"";
  std::string body = "{\"name\":\"" + name + "\",\"capabilities\":[" + caps +
                     "],\"cpu_cores\":4,\"memory_bytes\":1024}";
  HttpResponse r = client.request("POST", "/v1/workers/register", body,
                                  {{"X-Enrollment-Token", CoordinatorProcess::kEnrollmentToken}});
  EnrolledWorker w;
  if (r.status != 201) {
    ADD_FAILURE() << "enrolment failed: " << r.status << " " << r.body;
    return w;
  }
  w.id = JsonMember(r.body, "worker_id").value_or("");
  w.token = JsonMember(r.body, "token").value_or("");
  return w;
}

}  // namespace vorn::test
