/*
 * Lays out text tables and turns JSON members into cell text. Table::print goes over the rows
 * twice, since no row can be padded before the widest cell of each column is known.
 */
#include "table.h"

#include <algorithm>

namespace vorn::cli {
namespace {

std::string printable(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) ch = '?';
  }
  return out;
}

// Display width: UTF-8 continuation bytes take no column.
size_t width(std::string_view s) {
  // Counts the bytes that start a character: a two-byte "é" takes one column.
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

void Table::print(std::ostream& out) const {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    // Rows may differ in length; widths grows to the longest.
    if (widths.size() < row.size()) widths.resize(row.size());
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  for (const auto& row : rows_) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - width(row[i]) + 2, ' ');
    }
    out << line << '\n';
  }
}

std::string cell(const json::Value& object, std::string_view key) {
  std::optional<json::Value> v = object.find(key);
  if (!v || v->is_null()) return "-";
  if (v->is_string()) return printable(v->string_value());
  return printable(v->raw());
}

std::string time_cell(const json::Value& object, std::string_view key) {
  std::optional<json::Value> v = object.find(key);
  if (!v || !v->is_string()) return "-";
  // Nineteen characters reach the seconds, so "2026-01-31T14:05:09.123Z" loses ".123Z".
  std::string t(v->string_value().substr(0, 19));
  if (t.size() > 10 && t[10] == 'T') t[10] = ' ';
  return printable(t);
}

}  // namespace vorn::cli
