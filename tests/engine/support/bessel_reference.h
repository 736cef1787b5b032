// R's besselI/besselK values from tests/engine/data/bessel_ik.csv, grouped
// into the sequences the engine computes: one group per (kind, x, alpha,
// scaling), holding the integral parts n of the tabulated orders alpha + n.
#pragma once
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "reference_csv.h"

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
  ReferenceCsv t("bessel_ik.csv");
  const auto ck = t.col("kind"), cx = t.col("x"), ca = t.col("alpha"), cn = t.col("n"),
             cs = t.col("scaled"), cv = t.col("value");
  std::map<std::tuple<double, double, int>, BesselGroup> groups;
  for (const auto& r : t.rows) {
    if (r[ck] != kind) continue;
    const double x = std::stod(r[cx]), a = std::stod(r[ca]);
    const int ize = std::stoi(r[cs]) ? 2 : 1;
    auto& g = groups[{x, a, ize}];
    g.x = x;
    g.alpha = a;
    g.ize = ize;
    g.values.emplace_back(std::stoi(r[cn]), std::stod(r[cv]));
  }
  std::vector<BesselGroup> out;
  for (auto& kv : groups) out.push_back(kv.second);
  return out;
}
