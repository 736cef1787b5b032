// The wrapped parameter layouts of the structure evaluation: heterogeneous
// variances (G = S R S) and an own scale (G = s C).  The test plays the class
// branch (it pushes the stored matrix and its inverse as a class would) around
// the frame's layout and tail, then compares every served row, the
// log-determinant and the traces with R (finite-difference derivatives).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "structures/evaluation_detail.h"
#include "structures/structures.h"
#include "structures_fixture.h"

namespace {

using namespace structures_test;
using structures_detail::Layout;
using structures_detail::StructureContext;

struct Frame {
  std::vector<int32_t> row = std::vector<int32_t>(16, 0);
  std::vector<double> gammas, x = std::vector<double>(300, 0.0), sdet = {0.0}, ptrace;
  std::vector<int32_t> rgmstr, tgamma;
  std::vector<int64_t> lbri, strucm = std::vector<int64_t>(6, 0);
  int64_t ktop = 300;
  int32_t ifault = 0;
  StructureContext s{};

  Frame(int32_t n, int32_t cls, const std::vector<double>& params) {
    gammas = {0.0};
    gammas.insert(gammas.end(), params.begin(), params.end());
    const int32_t ng = static_cast<int32_t>(gammas.size());
    rgmstr.assign(ng, 3);
    tgamma.assign(ng, 0);
    ptrace.assign(ng, 0.0);
    lbri.assign(6 * ng, 0);
    row[0] = n;
    row[1] = static_cast<int32_t>(params.size());
    row[2] = cls;
    row[3] = 2;
    row[14] = 1;
    s.row = row.data();
    s.m = n;
    s.cls = cls;
    s.p0 = 2;
    s.n2 = row[1];
    s.form_code = 1;
    s.gammas = gammas.data();
    s.ngamma = ng;
    s.rgmstr = rgmstr.data();
    s.tgamma = tgamma.data();
    s.x = x.data();
    s.ktop = &ktop;
    s.lbri = lbri.data();
    s.strucm = strucm.data();
    s.sdet = sdet.data();
    s.ptrace = ptrace.data();
    s.ifault = &ifault;
  }

  // What a class branch does: push the stored matrix and its inverse, record
  // them in strucm with the frame's aux words and set log|R|.
  void form(const std::vector<double>& M, const std::vector<double>& Minv, double logdet) {
    const int64_t len = static_cast<int64_t>(M.size());
    const int64_t pm = ktop - len + 1, pi = ktop - 2 * len + 1;
    std::copy(M.begin(), M.end(), x.begin() + pm - 1);
    std::copy(Minv.begin(), Minv.end(), x.begin() + pi - 1);
    ktop -= 2 * len;
    structures_detail::set_locator(strucm.data(), 9, s.aux_m, pm, 9, s.aux_i, pi);
    sdet[0] = logdet;
  }

  void evaluate(const std::vector<double>& M, const std::vector<double>& Minv, double logdet) {
    Layout layout;
    int32_t proper;
    ASSERT_EQ(structures_detail::plan_layout(s, layout, proper), 0);
    row[4] = proper;
    double scale;
    ASSERT_EQ(structures_detail::push_layout(s, layout, scale), 0);
    form(M, Minv, logdet);
    structures_detail::wrap_tail(s, layout, scale);
  }

  Server server() {
    Server v;
    v.n = row[0];
    std::copy(row.begin(), row.end(), v.strucr.begin());
    v.x = x.data();
    v.iclass = row[2];
    return v;
  }
  // Variance selectors as the consumers form them for parameter q: the matrix
  // side max(0, F + 1 - slot 5), the inverse side -max(0, F - slot 5 + 1), F
  // the 0-based position of q within the structure.
  int32_t matrix_selector(int q) const { return std::max(0, q - 2 + 1 - row[4]); }
  int32_t inverse_selector(int q) const { return -std::max(0, q - 2 - row[4] + 1); }
};

TEST(StructureLayouts, HeterogeneousVariances) {
  const int n = 4;
  std::vector<double> params(6, 0.3);  // the correlations of the structure proper
  const auto& v = ref("het", "v");
  params.insert(params.end(), v.begin(), v.end());
  Frame f(n, 5, params);
  f.evaluate(ref("het", "R"), ref("het", "Rinv"), ref("het", "logdetR")[0]);
  ASSERT_EQ(f.ifault, 0);
  EXPECT_EQ(f.row[4], 6);
  EXPECT_NEAR(f.sdet[0], ref("het", "logdetG")[0], 1e-12);
  const Server s = f.server();
  const int64_t* G = f.strucm.data();
  expect_near_all(serve_all(s, G, 0).dense, ref("het", "G"), 1e-12, "G");
  expect_near_all(serve_all(s, G + 3, 0).dense, ref("het", "Ginv"), 1e-12, "Ginv");
  for (int p = 1; p <= n; ++p) {
    SCOPED_TRACE(p);
    const int q = 2 + 6 + p - 1;
    const std::string k = std::to_string(p);
    const int64_t* loc = f.lbri.data() + 6 * (q - 1);
    EXPECT_NEAR(f.ptrace[q - 1], ref("het", "trace" + k)[0], 1e-8);
    expect_near_all(serve_all(s, loc, f.matrix_selector(q)).dense, ref("het", "dG" + k), 1e-8,
                    "dG");
    expect_near_all(serve_all(s, loc + 3, f.inverse_selector(q)).dense,
                    ref("het", "GidGGi" + k), 1e-8, "GidGGi");
  }
}

TEST(StructureLayouts, OwnScale) {
  const int n = 3;
  const double sc = ref("own", "s")[0];
  std::vector<double> params(6, 0.2);
  params.push_back(sc);
  Frame f(n, 9, params);
  f.row[12] = 8;  // the scale is parameter 8
  f.evaluate(ref("own", "C"), ref("own", "Cinv"), ref("own", "logdetC")[0]);
  ASSERT_EQ(f.ifault, 0);
  EXPECT_EQ(f.row[4], 6);
  EXPECT_NEAR(f.sdet[0], ref("own", "logdetG")[0], 1e-12);
  EXPECT_NEAR(f.ptrace[7], ref("own", "trace")[0], 1e-8);
  const Server s = f.server();
  const int64_t* G = f.strucm.data();
  const int64_t* dG = f.lbri.data() + 6 * 7;
  expect_near_all(serve_all(s, G, 0).dense, ref("own", "G"), 1e-12, "G");
  expect_near_all(serve_all(s, G + 3, 0).dense, ref("own", "Ginv"), 1e-12, "Ginv");
  expect_near_all(serve_all(s, dG, f.matrix_selector(8)).dense, ref("own", "dG"), 1e-8, "dG");
  expect_near_all(serve_all(s, dG + 3, f.inverse_selector(8)).dense, ref("own", "GidGGi"), 1e-8,
                  "GidGGi");
}

}  // namespace
