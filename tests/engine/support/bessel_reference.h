// R's besselI/besselK values from tests/engine/data/bessel_ik.tsv, grouped
// into the sequences the engine computes: one group per (kind, x, alpha,
// scaling), holding the integral parts n of the tabulated orders alpha + n.
#pragma once
#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "ref_table.h"

struct BesselGroup {
  double x, alpha;
  int ize;                                   // 1 plain, 2 exponentially scaled
  std::vector<std::pair<int, double>> values;  // (n, value of order alpha + n)
  int max_n() const {
    int m = 0;
    for (const auto& v : values) m = std::max(m, v.first);
    return m;
  }
};

inline std::vector<BesselGroup> bessel_groups(const std::string& kind) {
  const RefTable t = read_ref_table("bessel_ik.tsv");
  std::map<std::tuple<double, double, int>, BesselGroup> groups;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t.text(i, "kind") != kind) continue;
    const double x = t.num(i, "x"), a = t.num(i, "alpha");
    const int ize = t.num(i, "scaled") != 0.0 ? 2 : 1;
    auto& g = groups[{x, a, ize}];
    g.x = x;
    g.alpha = a;
    g.ize = ize;
    g.values.emplace_back(static_cast<int>(t.num(i, "n")), t.num(i, "value"));
  }
  std::vector<BesselGroup> out;
  for (auto& kv : groups) out.push_back(kv.second);
  return out;
}
