// Test support for the adjusted term ranks: a small design given by its
// columns, term by term in equation order (equation 1 the response), and
// ranks of sets of its columns by a dense Gram-Schmidt with column pivoting.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace dense_ranks {

using Columns = std::vector<std::vector<double>>;

// Rank of a set of columns: modified Gram-Schmidt, taking at each step the
// remaining column of largest norm, a column counting while its norm
// stays above tol times the largest norm of the set.
inline int rank_of(Columns cols, double tol = 1e-9) {
  double scale = 0.0;
  for (const auto& c : cols) scale = std::max(scale, std::sqrt(std::inner_product(c.begin(), c.end(), c.begin(), 0.0)));
  int rank = 0;
  while (!cols.empty()) {
    std::size_t best = 0;
    double bn = -1.0;
    for (std::size_t k = 0; k < cols.size(); ++k) {
      const double n = std::sqrt(std::inner_product(cols[k].begin(), cols[k].end(), cols[k].begin(), 0.0));
      if (n > bn) { bn = n; best = k; }
    }
    if (!(bn > tol * scale)) break;
    std::vector<double> q = cols[best];
    for (double& v : q) v /= bn;
    cols.erase(cols.begin() + static_cast<std::ptrdiff_t>(best));
    for (auto& c : cols) {
      const double r = std::inner_product(q.begin(), q.end(), c.begin(), 0.0);
      for (std::size_t i = 0; i < c.size(); ++i) c[i] -= r * q[i];
    }
    ++rank;
  }
  return rank;
}

// A small design: each term is a block of columns in equation order from
// equation 2 (equation 1 the response).
struct Design {
  std::vector<double> y;
  std::vector<Columns> terms;
  int32_t neqd() const {
    int32_t n = 1;
    for (const auto& t : terms) n += static_cast<int32_t>(t.size());
    return n;
  }
  Columns all() const {
    Columns c{y};
    for (const auto& t : terms) c.insert(c.end(), t.begin(), t.end());
    return c;
  }
  // [y X]'[y X] packed by rows of the lower triangle.
  std::vector<double> packed() const {
    const Columns c = all();
    std::vector<double> p;
    for (std::size_t i = 0; i < c.size(); ++i)
      for (std::size_t j = 0; j <= i; ++j) p.push_back(std::inner_product(c[i].begin(), c[i].end(), c[j].begin(), 0.0));
    return p;
  }
  // Rank of term t adjusted for the terms from `from` on (terms from 1).
  int adjusted(std::size_t t, std::size_t from) const {
    Columns after, with;
    for (std::size_t u = from; u <= terms.size(); ++u) after.insert(after.end(), terms[u - 1].begin(), terms[u - 1].end());
    with = after;
    with.insert(with.end(), terms[t - 1].begin(), terms[t - 1].end());
    return rank_of(with) - rank_of(after);
  }
};

inline std::vector<double> indicator(const std::vector<int>& level, int l) {
  std::vector<double> c;
  for (int v : level) c.push_back(v == l ? 1.0 : 0.0);
  return c;
}

}  // namespace dense_ranks
