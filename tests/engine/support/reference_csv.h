// Reads the comma-separated reference tables that R scripts write beside the
// tests (tests/engine/data): a header line, then one row of fields per line.
#pragma once
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct ReferenceCsv {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  explicit ReferenceCsv(const std::string& name) {
    const std::string path = std::string(AIREML_TEST_DATA) + "/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      std::vector<std::string> fields;
      std::stringstream ss(line);
      std::string f;
      while (std::getline(ss, f, ',')) fields.push_back(f);
      if (first)
        header = fields;
      else
        rows.push_back(fields);
      first = false;
    }
  }

  // Position of a named column.
  std::size_t col(const std::string& name) const {
    for (std::size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return i;
    throw std::runtime_error("no column " + name);
  }
};
