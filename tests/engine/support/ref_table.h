// Reader of the reference tables in the test data directory: a header line of
// column names, then one tab-separated row per case; numbers in R's notation
// (Inf, -Inf and NaN included), text columns read as they are.
#pragma once
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct RefTable {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;

  std::size_t col(const std::string& name) const {
    for (std::size_t j = 0; j < names.size(); ++j)
      if (names[j] == name) return j;
    throw std::runtime_error("reference table has no column " + name);
  }
  const std::string& text(std::size_t row, const std::string& name) const {
    return rows.at(row).at(col(name));
  }
  double num(std::size_t row, const std::string& name) const {
    const std::string& s = text(row, name);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0')
      throw std::runtime_error("not a number in reference table: " + s);
    return v;
  }
  std::size_t size() const { return rows.size(); }
};

// Reads `file` from the test data directory; an unreadable or empty table is
// an error, so that a test never passes on no cases.
inline RefTable read_ref_table(const std::string& file) {
  std::ifstream in(std::string(AIREML_TEST_DATA) + "/" + file);
  if (!in) throw std::runtime_error("cannot read reference table " + file);
  RefTable t;
  std::string line;
  auto split = [](const std::string& l) {
    std::vector<std::string> out;
    std::stringstream ss(l);
    std::string field;
    while (std::getline(ss, field, '\t')) out.push_back(field);
    return out;
  };
  if (std::getline(in, line)) t.names = split(line);
  while (std::getline(in, line))
    if (!line.empty()) t.rows.push_back(split(line));
  if (t.rows.empty()) throw std::runtime_error("empty reference table " + file);
  return t;
}

// |value - ref| <= tol |ref|; a zero reference asks for an exact zero.
inline bool rel_close(double value, double ref, double tol) {
  if (ref == 0.0) return value == 0.0;
  return std::abs(value - ref) <= tol * std::abs(ref);
}
