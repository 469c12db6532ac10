// The schema change every coordinator applies at start, on top of
// schema/schema.sql. Idempotent, so any number of coordinators may run it.
#ifndef VORN_COORDINATOR_MIGRATION_H_
#define VORN_COORDINATOR_MIGRATION_H_

namespace vorn::coordinator {

// Several statements, meant to be sent as one simple-query request.
extern const char* const kMigration;

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_MIGRATION_H_
