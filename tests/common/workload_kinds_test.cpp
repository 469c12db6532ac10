/*
 * Keeps the registry of workload kinds in step with the database schema and consistent in itself.
 * The capability names are cut out of the schema's SQL text and compared with those the code
 * reports, so adding a capability on one side only fails the test. A second pass looks up each
 * registered kind and checks its devices and functions.
 */
#include "vorn/workload_kinds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/workload.h"

namespace vorn {
namespace {

// The quoted values of the CHECK on worker_capabilities.capability.
std::vector<std::string> SchemaCapabilities() {
  // If the file cannot be opened, the text stays empty, the marker is not found and the list comes
  // back empty, which the test reports as a failure.
  std::ifstream in(VORN_SCHEMA_SQL);
  std::stringstream text;
  text << in.rdbuf();
  const std::string sql = text.str();
  const std::string marker = "capability IN (";
  size_t at = sql.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  const size_t end = sql.find(')', at);
  std::vector<std::string> out;
  // Each round takes one quoted value and resumes after its closing quote. For 'a','b' it yields
  // a, then b, and stops once the next quote lies past the closing parenthesis.
  for (size_t q = sql.find('\'', at); q < end; q = sql.find('\'', q + 1)) {
    const size_t close = sql.find('\'', q + 1);
    out.push_back(sql.substr(q + 1, close - q - 1));
    q = close;
  }
  return out;
}

TEST(WorkloadKinds, CapabilitiesMatchTheSchemaCheck) {
  std::vector<std::string> schema = SchemaCapabilities();
  ASSERT_FALSE(schema.empty()) << "no capability CHECK in " << VORN_SCHEMA_SQL;
  std::vector<std::string> registry(worker_capabilities().begin(), worker_capabilities().end());
  // Sorting makes the order irrelevant, but a name listed twice on one side still shows as a
  // difference.
  std::sort(schema.begin(), schema.end());
  std::sort(registry.begin(), registry.end());
  EXPECT_EQ(registry, schema);
}

TEST(WorkloadKinds, EachKindIsFoundByItsExactNameAndAllowsItsDefaultDevice) {
  // With an empty registry the loop below would pass without checking anything.
  ASSERT_FALSE(workload_kinds().empty());
  for (const WorkloadKind* kind : workload_kinds()) {
    // Comparing pointers also catches two kinds with the same name, since a lookup can return only
    // one of them.
    EXPECT_EQ(find_workload_kind(kind->name), kind);
    std::string upper(kind->name);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Lookup is case-sensitive. This check needs at least one lower-case letter in each name, or
    // the upper-case form would be the name itself.
    EXPECT_EQ(find_workload_kind(upper), nullptr) << upper;
    EXPECT_NE(std::ranges::find(kind->devices, kind->default_device), kind->devices.end())
        << kind->name;
    for (std::string_view device : kind->devices) {
      EXPECT_TRUE(device == kDeviceCpu || device == kDeviceGpu || device == kDeviceEither)
          << kind->name << " " << device;
    }
    EXPECT_TRUE(kind->payload_valid && kind->result_valid && kind->run) << kind->name;
  }
  EXPECT_EQ(find_workload_kind(""), nullptr);
}

}  // namespace
}  // namespace vorn
