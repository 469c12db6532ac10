# Writes a C++ source that holds the console files as byte arrays.
#
#   cmake -DOUTPUT=<file.cpp> -DINPUTS="<a>;<b>;..." -P embed_files.cmake
#
# Each input is served under its file name; the order of INPUTS is kept.
if(NOT OUTPUT OR NOT INPUTS)
  message(FATAL_ERROR "embed_files.cmake needs OUTPUT and INPUTS")
endif()

set(arrays "")
set(entries "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # A trailing zero keeps the array non-empty even for an empty file.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # CMake's regular expressions have no {n}, so the 16 bytes of a line are spelled out.
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_pattern)
  string(REGEX REPLACE "(${line_pattern})" "\\1\n    " bytes "${bytes}")
  string(APPEND arrays "constexpr unsigned char kFile${index}[] = {\n    ${bytes}0x00};\n\n")
  string(APPEND entries "      {\"${name}\", view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time from coordinator/web; edit the files there.
#include \"console_assets.h\"

namespace vorn::console {
namespace {

${arrays}std::string_view view(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

std::span<const EmbeddedFile> embeddedFiles() {
  static const EmbeddedFile files[] = {
${entries}  };
  return files;
}

}  // namespace vorn::console
")

# Rewrite only on change so that an unchanged console does not rebuild the library.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
