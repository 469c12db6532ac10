// The console's page, script and style sheet, compiled into the program by a
// build step (cmake/embed_files.cmake); nothing is read from disk at run time.
#ifndef VORN_COORDINATOR_WEB_CONSOLE_ASSETS_H_
#define VORN_COORDINATOR_WEB_CONSOLE_ASSETS_H_

#include <cstddef>
#include <span>
#include <string_view>

namespace vorn::console {

struct EmbeddedFile {
  std::string_view name;  // file name without folder, e.g. "app.js"
  std::string_view body;  // the file's bytes, valid for the program's lifetime
};

// The compiled-in files: "index.html", "app.js", "style.css", "chart.min.js".
// Thread-safe.
std::span<const EmbeddedFile> embeddedFiles();

}  // namespace vorn::console

#endif  // VORN_COORDINATOR_WEB_CONSOLE_ASSETS_H_
