// Forms, orders and absorbs a large animal model (bench/absorb_large.R makes
// the data): 100 000 animals with an A-inverse, 200 herds, 60 000 records.
// Prints the time of each step, the fill of the factor, the log-determinant
// and the residual sum of squares.
//   absorb_large <dir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "equation_model.h"
#include "equations/equations.h"

namespace {
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ".";
  std::vector<int32_t> sire, dam, animal, herd;
  std::vector<double> y;
  {
    std::ifstream in(dir + "/pedigree.txt");
    int32_t s, d;
    while (in >> s >> d) {
      sire.push_back(s);
      dam.push_back(d);
    }
    std::ifstream rec(dir + "/records.txt");
    int32_t a, h;
    double v;
    while (rec >> a >> h >> v) {
      animal.push_back(a);
      herd.push_back(h);
      y.push_back(v);
    }
  }
  const int32_t np = static_cast<int32_t>(sire.size()), nrec = static_cast<int32_t>(y.size());
  if (np == 0 || nrec == 0) return std::printf("no data in %s\n", dir.c_str()), 1;
  const int32_t nh = *std::max_element(herd.begin(), herd.end());
  const double gamma = 0.5;
  // A-inverse (no inbreeding) as lower triplets by row.
  std::vector<std::vector<std::pair<int32_t, double>>> rows(np + 1);
  auto put = [&](int32_t i, int32_t j, double v) {
    if (j > i) std::swap(i, j);
    for (auto& e : rows[i])
      if (e.first == j) {
        e.second += v;
        return;
      }
    rows[i].emplace_back(j, v);
  };
  for (int32_t i = 1; i <= np; ++i) {
    const int32_t s = sire[i - 1], d = dam[i - 1];
    const double k = 4.0 / (2 + (s == 0) + (d == 0));
    put(i, i, k);
    if (s) put(i, s, -k / 2), put(s, s, k / 4);
    if (d) put(i, d, -k / 2), put(d, d, k / 4);
    if (s && d) put(s, d, k / 4);
  }
  eqtest::Case c;
  c.name = "animal";
  for (int32_t i = 1; i <= np; ++i) {
    std::sort(rows[i].begin(), rows[i].end());
    for (auto& e : rows[i]) {
      c.v["known_i"].push_back(i);
      c.v["known_j"].push_back(e.first);
      c.v["known_v"].push_back(e.second);
    }
  }
  // Design: response, intercept (dense), herds 2..nh (herd 1 aliased), animals.
  const int32_t firstherd = 3, firstanimal = firstherd + nh - 1;
  for (int32_t r = 0; r < nrec; ++r) {
    std::vector<std::pair<int32_t, double>> row = {{1, y[r]}, {2, 1.0}};
    if (herd[r] > 1) row.emplace_back(firstherd + herd[r] - 2, 1.0);
    row.emplace_back(firstanimal + animal[r] - 1, 1.0);
    c.v["row_len"].push_back(static_cast<double>(row.size()));
    for (auto& e : row) {
      c.v["row_eq"].push_back(e.first);
      c.v["row_val"].push_back(e.second);
    }
  }
  c.v["neqd"] = {2};
  c.v["nlfact"] = {1, double(nh - 1), double(np)};
  c.v["tyfact"] = {0, 0, 10001};
  c.v["gamma"] = {0};
  c.v["sigma2"] = {1.0};
  c.v["weights"] = {0};
  c.v["known_type"] = {7};
  c.v["known_scale"] = {1.0 / gamma};

  const int64_t extent = int64_t(40) * 1000 * 1000;
  eqtest::System s = eqtest::system_for(c, extent);
  auto t0 = std::chrono::steady_clock::now();
  const int32_t f = eqtest::form_case(c, s);
  const double t_form = seconds_since(t0);
  if (f) return std::printf("forming failed: fault %d\n", f), 1;
  t0 = std::chrono::steady_clock::now();
  s.order(3);
  const double t_order = seconds_since(t0);
  if (s.ifault) return std::printf("ordering failed: fault %d\n", s.ifault), 1;
  t0 = std::chrono::steady_clock::now();
  s.absorb();
  const double t_absorb = seconds_since(t0);
  if (s.ifault) return std::printf("absorption failed: fault %d\n", s.ifault), 1;
  const int64_t top = s.links()[2 * (s.NCAP - s.neq + s.neqd - 1) + 1];
  const int64_t fill = s.NCAP - top - (s.neq - s.neqd);
  // The factor of the peer also holds the dense intercept's column.
  // A fingerprint of the order (64-bit FNV-1a over the equation at every
  // position), to compare the orders of two builds.
  uint64_t h = 1469598103934665603ull;
  for (int32_t p = 1; p <= s.neq; ++p) {
    h ^= static_cast<uint32_t>(s.eqtable[2 * (p - 1) + 1]);
    h *= 1099511628211ull;
  }
  std::printf("aireml: equations %d  form %.2f s  order %.2f s  absorb %.2f s  fill %lld  "
              "logdet %.6f  rss %.6f  singular %d  order fingerprint %016llx\n",
              s.neq - 1, t_form, t_order, t_absorb, (long long)fill, s.det, s.rss(), s.nsing,
              (unsigned long long)h);
  return 0;
}
