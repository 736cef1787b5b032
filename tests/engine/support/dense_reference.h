// Dense helpers for the tests of the packed inverses: the symmetric reference
// cases that data/numlib_reference.R writes, and conversions between full and
// packed storage.
#pragma once
#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dense {

struct SymmetricCase {
  std::string name;
  int n = 0, rank = 0, sign = 1, negatives = 0;
  double logabsdet = 0.0;
  std::vector<double> a;    // n x n by rows
  std::vector<double> inv;  // solve(a) by rows, empty when singular
  double at(int i, int j) const { return a[static_cast<std::size_t>((i - 1) * n + j - 1)]; }
};

inline std::vector<SymmetricCase> read_cases(const std::string& path) {
  std::ifstream in(path);
  std::vector<SymmetricCase> cases;
  std::string line;
  auto numbers = [&](std::vector<double>& v, std::size_t count) {
    std::getline(in, line);
    std::istringstream ss(line);
    v.resize(count);
    for (auto& x : v) ss >> x;
  };
  while (std::getline(in, line)) {
    if (line.rfind("case ", 0) != 0) continue;
    SymmetricCase c;
    std::istringstream ss(line.substr(5));
    ss >> c.name >> c.n >> c.rank >> c.logabsdet >> c.sign >> c.negatives;
    const auto nn = static_cast<std::size_t>(c.n) * static_cast<std::size_t>(c.n);
    numbers(c.a, nn);
    if (c.rank == c.n) numbers(c.inv, nn);
    cases.push_back(std::move(c));
  }
  return cases;
}

inline std::vector<SymmetricCase> reference_cases() {
  return read_cases(std::string(AIREML_TEST_DATA) + "/symmetric_cases.txt");
}

// Lower triangle by rows of a full n x n matrix (by rows).
inline std::vector<double> pack(const std::vector<double>& full, int n) {
  std::vector<double> p;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) p.push_back(full[static_cast<std::size_t>(i * n + j)]);
  return p;
}

// Full symmetric n x n matrix from a packed lower triangle starting at p.
inline std::vector<double> unpack(const double* p, int n) {
  std::vector<double> f(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      const double v = p[i * (i + 1) / 2 + j];
      f[static_cast<std::size_t>(i * n + j)] = v;
      f[static_cast<std::size_t>(j * n + i)] = v;
    }
  return f;
}

inline std::vector<double> multiply(const std::vector<double>& x, const std::vector<double>& y,
                                    int n) {
  std::vector<double> z(static_cast<std::size_t>(n) * static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k)
      for (int j = 0; j < n; ++j)
        z[static_cast<std::size_t>(i * n + j)] +=
            x[static_cast<std::size_t>(i * n + k)] * y[static_cast<std::size_t>(k * n + j)];
  return z;
}

inline double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

inline double max_diff(const std::vector<double>& x, const std::vector<double>& y) {
  double m = 0.0;
  for (std::size_t k = 0; k < x.size(); ++k) m = std::max(m, std::fabs(x[k] - y[k]));
  return m;
}

// max |A G A - A| relative to max |A|.
inline double ginverse_residual(const std::vector<double>& a, const std::vector<double>& g, int n) {
  return max_diff(multiply(multiply(a, g, n), a, n), a) / max_abs(a);
}

}  // namespace dense
