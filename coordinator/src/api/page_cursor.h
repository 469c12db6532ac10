// The opaque cursor of the operator's keyset-paged lists (tasks, workers):
// the page's last row as "<created_at in epoch microseconds>,<id>", in
// unpadded base64url. Stateless and thread-safe.
#ifndef VORN_COORDINATOR_API_PAGE_CURSOR_H_
#define VORN_COORDINATOR_API_PAGE_CURSOR_H_

#include <optional>
#include <string>
#include <string_view>

namespace vorn::coordinator {

struct PageCursor {
  std::string micros;  // decimal digits, as the database takes a bigint
  std::string id;      // a UUID in text form
};

// The cursor for a page whose last row has these values.
std::string encodePageCursor(std::string_view micros, std::string_view id);

// Appends the lists' member ,"next_cursor": with the cursor for a page whose
// last row is `last`, or null when there is no further page.
void appendNextCursor(std::string& doc, const std::optional<PageCursor>& last);

// The row a cursor names; nullopt for anything encodePageCursor cannot have
// made (empty, over 120 characters, not unpadded base64url with its unused
// bits clear, no comma, a time that is not a whole number, an id that is not
// a UUID).
std::optional<PageCursor> decodePageCursor(std::string_view text);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_API_PAGE_CURSOR_H_
