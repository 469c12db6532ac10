// UUIDs in their text form: 8-4-4-4-12 hexadecimal digits joined by hyphens.
// Task ids, worker ids and lease tokens are UUIDs. Stateless and thread-safe.
#ifndef VORN_COORDINATOR_TASKS_UUID_H_
#define VORN_COORDINATOR_TASKS_UUID_H_

#include <optional>
#include <string>
#include <string_view>

namespace vorn::coordinator {

// True when `s` is a UUID in text form: 8-4-4-4-12 hexadecimal digits of
// either case, joined by hyphens, nothing before or after.
bool validUUID(std::string_view s);

// A random (version 4) UUID in its text form, from the OS random source;
// nullopt when that fails.
std::optional<std::string> randomUUID();

// A time-ordered UUID in its text form; nullopt when the random source
// fails. Task ids and lease tokens are of this kind: the index entries of rows
// made one after another sit side by side, so a new task writes to the pages
// its predecessors just wrote instead of to a random page of the whole
// history. The first 32 bits are the time in microseconds, modulo 2^32 (a lap
// of about 72 minutes), so that ids made at different moments differ in
// their first 8 characters, which the console shows; the next 16 bits count
// the laps, then come the version (8: a layout of its own), the variant and
// 62 random bits. Strictly increasing within the process, so a burst of
// tasks still has distinct first characters.
std::optional<std::string> timeOrderedUUID();

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_TASKS_UUID_H_
