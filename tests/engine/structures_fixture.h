// Shared pieces of the variance-structure tests: the reference table made by
// data/structures_reference.R and a helper that serves every row of a locator
// triple into a dense matrix.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "services/message_queue.h"
#include "structures/structures.h"

namespace structures_test {

inline void clear_queue() {
  int32_t zero = 0;
  k7vcormsg_("", zero, 0);
}

// True when a queued message begins with `text`.
inline bool queued(const std::string& text) {
  for (int s = 0; s < MessageQueue::kSlots; ++s)
    if (k7vxer_.level[s] != 0 && std::string(k7vxer_.text[s], text.size()) == text) return true;
  return false;
}

// Items of a reference table (structures_reference.txt unless named) by
// "case/item".
inline const std::vector<double>& ref(const std::string& c, const std::string& item,
                                      const std::string& file = "structures_reference.txt") {
  static std::map<std::string, std::map<std::string, std::vector<double>>> tables;
  auto loaded = tables.find(file);
  if (loaded == tables.end()) {
    std::map<std::string, std::vector<double>> t;
    std::ifstream in(std::string(AIREML_TEST_DATA) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string name, what;
      std::size_t count = 0;
      s >> name >> what >> count;
      std::vector<double> v(count);
      for (auto& e : v) s >> e;
      t[name + "/" + what] = v;
    }
    loaded = tables.emplace(file, std::move(t)).first;
  }
  const auto& table = loaded->second;
  auto it = table.find(c + "/" + item);
  if (it == table.end()) {
    ADD_FAILURE() << "no reference item " << c << "/" << item;
    static const std::vector<double> empty;
    return empty;
  }
  return it->second;
}

// The inputs of the row server other than the locator.
struct Server {
  int32_t n = 0;
  std::vector<int32_t> strucr = std::vector<int32_t>(16, 0);
  const double* x = nullptr;
  int32_t iclass = 0;
  const int32_t* lcainv = nullptr;
  const double* ainv = nullptr;
  const int32_t* llainv = nullptr;
  Server() { strucr[14] = 1; }
};

struct Served {
  std::vector<double> dense;  // n x n by rows, unlisted entries 0
  int32_t fault = 0;
  bool ascending = true;      // every row listed its columns in ascending order
};

// Serves rows 1 ... n of `loc` (one triple) in order, as a fresh pass.
inline Served serve_all(const Server& s, const int64_t* loc, int32_t ivsel) {
  Served out;
  const int32_t n = s.n;
  out.dense.assign(static_cast<std::size_t>(n) * n, 0.0);
  std::vector<double> vals(n, NAN);
  std::vector<int32_t> cols(n), icur(n);
  for (int32_t r = 1; r <= n; ++r) {
    int32_t ncol = 0, irow = r - 1, ifault = 0;
    const int32_t rc = k7vvrw_(vals.data(), cols.data(), ncol, irow, n, loc, s.strucr.data(), s.x,
                               ivsel, s.iclass, s.lcainv, s.ainv, s.llainv, icur.data(), ifault);
    if (rc != 0) {
      out.fault = ifault;
      return out;
    }
    for (int32_t k = 0; k < ncol; ++k) {
      if (k > 0 && cols[k] <= cols[k - 1]) out.ascending = false;
      out.dense[(r - 1) * n + cols[k] - 1] = vals[cols[k] - 1];
    }
  }
  return out;
}

// Dense by rows from a packed lower triangle.
inline std::vector<double> unpack(const std::vector<double>& p, int n) {
  std::vector<double> m(static_cast<std::size_t>(n) * n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) {
      const double v = p[i * (i - 1) / 2 + j - 1];
      m[(i - 1) * n + j - 1] = v;
      m[(j - 1) * n + i - 1] = v;
    }
  return m;
}

inline std::vector<double> scaled(std::vector<double> m, double f) {
  for (auto& v : m) v *= f;
  return m;
}

// Element-wise comparison with a tolerance relative to the reference size.
inline void expect_near_all(const std::vector<double>& got, const std::vector<double>& want,
                            double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k)
    EXPECT_NEAR(got[k], want[k], tol * std::max(1.0, std::fabs(want[k])))
        << what << " element " << k;
}

}  // namespace structures_test
