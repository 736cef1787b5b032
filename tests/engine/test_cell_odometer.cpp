// The cell odometer and the PRESENT weights on small hand-made requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "predict/predict.h"

namespace {

// One statement over nf table factors: npfact of 2 nf records.
struct Request {
  int32_t nf;
  std::vector<int32_t> npfact;
  explicit Request(int32_t n) : nf(n), npfact(16 * n, 0) {}
  int32_t& b0(int32_t f, int s) { return npfact[8 * (f - 1) + s - 1]; }
  int32_t& st(int32_t f, int s) { return npfact[8 * (n_() + f - 1) + s - 1]; }
  int32_t n_() const { return nf; }
};

TEST(CellOdometer, ClassifyAndPresentFactorsStepInTheirOrder) {
  // A: classify, 3 levels, values 10 20 30 at pvals 1..3, row position 1.
  // B: classify, 2 levels, values 1 2 at pvals 4..5, row position 2; steps first.
  Request q(2);
  const std::vector<double> pvals = {10, 20, 30, 1, 2};
  q.b0(1, 2) = 1;
  q.b0(2, 2) = 2;
  q.st(1, 1) = 1; q.st(1, 2) = 1; q.st(1, 3) = 3; q.st(1, 6) = 0;
  q.st(2, 1) = 1; q.st(2, 2) = 4; q.st(2, 3) = 2; q.st(2, 6) = 0;
  q.st(2, 8) = 2;  // record nfinmd names the factor stepped first
  q.st(1, 8) = 1;
  std::vector<double> row(3, -1.0);
  const int32_t ip = 1, mode = 0;
  const std::vector<std::vector<double>> cells = {{10, 1}, {10, 2}, {20, 1}, {20, 2}, {30, 1}, {30, 2}};
  for (int k = 0; k < 6; ++k) {
    int32_t last = 9, cell = 0;
    EXPECT_EQ(k7vprm_(ip, last, cell, pvals.data(), q.npfact.data(), mode, row.data(), q.nf), 0);
    EXPECT_EQ(row[1], cells[k][0]);
    EXPECT_EQ(row[2], cells[k][1]);
    EXPECT_EQ(cell, k + 1) << k;  // the first-stepped factor varies the number fastest
    EXPECT_EQ(last, k == 5 ? -1 : 0) << k;
  }
  EXPECT_EQ(row[0], -1.0);  // other positions untouched

  // B made a PRESENT factor (not classify) of 3 levels, stepping first with
  // A classified over 2 levels: numbers 1 1 1 2 2 2.
  Request p(2);
  const std::vector<double> v2 = {10, 20, 1, 2, 3};
  p.b0(1, 2) = 1; p.b0(2, 2) = 2;
  p.st(1, 1) = 1; p.st(1, 2) = 1; p.st(1, 3) = 2; p.st(1, 6) = 0; p.st(1, 8) = 1;
  p.st(2, 1) = 0; p.st(2, 2) = 3; p.st(2, 3) = 3; p.st(2, 4) = -1; p.st(2, 6) = 0; p.st(2, 8) = 2;
  std::vector<int32_t> got;
  for (int k = 0; k < 6; ++k) {
    int32_t last = 0, cell = 0;
    k7vprm_(ip, last, cell, v2.data(), p.npfact.data(), mode, row.data(), p.nf);
    got.push_back(cell);
  }
  EXPECT_EQ(got, (std::vector<int32_t>{1, 1, 1, 2, 2, 2}));
}

TEST(CellOdometer, DriverFollowersAndIncompleteLevels) {
  // A of width 2 (block-0 slot 4 = -2) drives B; B follows.
  Request q(2);
  const std::vector<double> pvals = {1, 2, 3, 4, 7, 8};
  q.b0(1, 2) = 0; q.b0(1, 4) = -2;
  q.b0(2, 2) = 2;
  q.st(1, 1) = 1; q.st(1, 2) = 1; q.st(1, 3) = 4; q.st(1, 6) = 0; q.st(1, 8) = 1; q.st(1, 7) = 1;
  q.st(2, 1) = 1; q.st(2, 2) = 5; q.st(2, 3) = 2; q.st(2, 6) = 0; q.st(2, 7) = -1;
  std::vector<double> row(3, 0.0);
  const int32_t ip = 1, mode = 1;
  int32_t last = 0, cell = 0;
  EXPECT_EQ(k7vprm_(ip, last, cell, pvals.data(), q.npfact.data(), mode, row.data(), q.nf), 0);
  EXPECT_EQ(row, (std::vector<double>{1, 2, 7}));
  EXPECT_EQ(last, 0);
  EXPECT_EQ(k7vprm_(ip, last, cell, pvals.data(), q.npfact.data(), mode, row.data(), q.nf), 0);
  EXPECT_EQ(row, (std::vector<double>{3, 4, 8}));
  EXPECT_EQ(cell, 2);
  EXPECT_EQ(last, -1);
  // A classify factor given fewer values than its width has no level.
  q.st(1, 3) = 1;
  q.st(1, 6) = 0;
  EXPECT_EQ(k7vprm_(ip, last, cell, pvals.data(), q.npfact.data(), mode, row.data(), q.nf), 1);
}

TEST(PresentWeights, SparseLookupAndCellWeight) {
  const std::vector<int32_t> sparse = {2, 5, 4, 6, 7, 8, 9, 1, 12, 3};  // indexes 2 4 7 9 12
  int32_t v = -1;
  const int32_t n = 5;
  for (auto kc : std::vector<std::pair<int32_t, int32_t>>{{2, 5}, {12, 3}, {7, 8}, {9, 1}, {4, 6},
                                                           {3, 0}, {1, 0}, {13, 0}, {10, 0}}) {
    prnumber_(v, sparse.data(), n, kc.first);
    EXPECT_EQ(v, kc.second) << "key " << kc.first;
  }
  const std::vector<int32_t> dense = {2, -111, 4, 0, 0, 0};  // counts 2 4 0
  double w = -1;
  const int32_t nA = 3, one = 1, two = 2, zero = 0, nS = 5;
  getprwt_(w, dense.data(), nA, one, sparse.data(), one, zero);
  EXPECT_DOUBLE_EQ(w, 0.25);
  getprwt_(w, dense.data(), nA, zero, sparse.data(), nS, one);  // key 2 in B: count 5
  EXPECT_DOUBLE_EQ(w, 0.1);
  getprwt_(w, dense.data(), nA, two, sparse.data(), one, zero);  // empty A entry
  EXPECT_EQ(w, 0.0);
  getprwt_(w, dense.data(), nA, zero, sparse.data(), nS, zero);  // key 1 absent in B
  EXPECT_EQ(w, 0.0);
}

}  // namespace
