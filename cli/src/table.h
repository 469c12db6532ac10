// Plain-text tables and the small readings of JSON values they show.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/json.h"

namespace vorn::cli {

// Columns padded to their widest cell, two spaces apart; the last column is
// not padded.
class Table {
 public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void print(std::ostream& out) const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// A member as table text: a string as it is (control characters as '?'), a
// number or boolean as written, null or a missing member as "-", anything
// else as its JSON text.
std::string cell(const json::Value& object, std::string_view key);

// An RFC 3339 time cut to the second, "2026-01-31 14:05:09"; "-" for null.
std::string time_cell(const json::Value& object, std::string_view key);

}  // namespace vorn::cli
