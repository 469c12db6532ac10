// The static console: the handler behind "GET /", which receives every GET or
// HEAD request that no more specific route takes.
#ifndef VORN_COORDINATOR_WEB_CONSOLE_FILES_H_
#define VORN_COORDINATOR_WEB_CONSOLE_FILES_H_

#include "http/message.h"

namespace vorn::coordinator {

// Serves the compiled-in console without authentication:
//  - "/" the page, "/app.js" the script, "/style.css" the style sheet,
//    "/assets/chart.min.js" the charting library, with a
//    Content-Type by extension, "Accept-Ranges: bytes", and no caching,
//    modification-time or entity-tag header;
//  - "/index.html" 301 with "Location: ./" (the query, if any, kept);
//  - any other path 404 "404 page not found\n" in plain text.
// A "Range: bytes=..." header is honoured unless an If-Range header is present
// (the files carry no validator it could match): one satisfiable range gives
// 206 with Content-Range, several give 206 multipart/byteranges, none gives
// 416 with "Content-Range: bytes */<size>", and a malformed set of byte
// ranges 416 as well. Overlapping ranges and ranges a few bytes apart are
// merged (parts then come in ascending order). Ranges of another unit, ranges
// that add up to more than the file, and parts that would together be longer
// than the file are ignored and the whole file is sent, so no reply is longer
// than the file plus its headers.
// Every reply carries Content-Security-Policy, Referrer-Policy and
// X-Content-Type-Options. The body is set for HEAD too; the server drops it.
// Thread-safe; never throws.
http::Response dashboardFiles(const http::Request& r);

}  // namespace vorn::coordinator

#endif  // VORN_COORDINATOR_WEB_CONSOLE_FILES_H_
