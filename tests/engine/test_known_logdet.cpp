// Log-determinants of known inverse matrices: the sparse elimination of lower
// rows (both routines), the packed factorisation, and their edge cases, against
// determinant() in R.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "services/message_queue.h"
#include "structures/structures.h"
#include "structures_fixture.h"
#include "workspace_views.h"

namespace {

using namespace structures_test;

struct Sparse {
  std::vector<int32_t> starts, cols;
  std::vector<double> vals;
};

Sparse pedigree() {
  Sparse s;
  for (double v : ref("pedigree", "starts")) s.starts.push_back(static_cast<int32_t>(v));
  for (double v : ref("pedigree", "cols")) s.cols.push_back(static_cast<int32_t>(v));
  s.vals = ref("pedigree", "vals");
  return s;
}

struct Result {
  int32_t rc, nsing;
  double logdet;
};

// k7vld7_ with its tables placed as the structure evaluation places them.
Result ld7(const Sparse& s, int64_t top) {
  const int32_t n = static_cast<int32_t>(s.starts.size());
  std::vector<double> x(top + 1, 0.0);
  const int64_t w = top / 2 - n;
  Result r{0, -1, 0.0};
  r.rc = k7vld7_(n, s.vals.data(), s.starts.data(), s.cols.data(), x.data(), w,
                 int32_view(&x[w - 1]), int32_view(&x[w + n - 1]),
                 int32_view(&x[w + 2 * n - 1]), r.logdet, r.nsing, 0);
  return r;
}

Result vsd(const Sparse& s, int32_t type, int64_t top) {
  const int32_t n = static_cast<int32_t>(s.starts.size());
  std::vector<double> x(top + 1, 0.0);
  Result r{0, -1, 0.0};
  r.rc = k7vvsd_(n, s.vals.data(), s.starts.data(), s.cols.data(), x.data(),
                 int32_view(x.data()), top, type, r.logdet, r.nsing, 0);
  return r;
}

TEST(KnownLogdet, SparseEliminationAgainstR) {
  const double want = -ref("pedigree", "logdetA")[0];  // log|A^-1|
  const Sparse p = pedigree();
  for (const Result& r : {ld7(p, 2000), vsd(p, 7, 2000)}) {
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.nsing, 0);
    EXPECT_NEAR(r.logdet, want, 1e-10);
  }
}

TEST(KnownLogdet, EdgeCases) {
  // A diagonal matrix in sparse form; a zero row; order 1.
  Sparse d{{0, 1, 2, 3}, {1, 2, 3, 4}, {2.0, 0.5, 3.0, 7.0}};
  Result r = ld7(d, 200);
  EXPECT_EQ(r.nsing, 0);
  EXPECT_NEAR(r.logdet, std::log(2.0 * 0.5 * 3.0 * 7.0), 1e-14);
  d.vals[1] = 0.0;
  for (const Result& z : {ld7(d, 200), vsd(d, 7, 200)}) {
    EXPECT_EQ(z.nsing, 1);
    EXPECT_NEAR(z.logdet, std::log(42.0), 1e-14);
  }
  const Sparse one{{0}, {1}, {4.0}};
  EXPECT_NEAR(ld7(one, 100).logdet, std::log(4.0), 1e-15);
  EXPECT_NEAR(vsd(one, 7, 100).logdet, std::log(4.0), 1e-15);
  // A full matrix given as sparse rows takes the packed path.
  const Sparse full{{0, 1, 3, 6}, {1, 1, 2, 1, 2, 3, 1, 2, 3, 4}, ref("full_sparse", "vals")};
  EXPECT_NEAR(ld7(full, 200).logdet, ref("full_sparse", "logdet")[0], 1e-12);
}

TEST(KnownLogdet, WorkspaceAndOrderFaults) {
  const Sparse p = pedigree();
  EXPECT_EQ(ld7(p, 70).rc, 6);    // fill-in needs more cells than there are
  EXPECT_EQ(vsd(p, 7, 60).rc, 6);
  const Sparse full{{0, 1, 3, 6}, {1, 1, 2, 1, 2, 3, 1, 2, 3, 4}, ref("full_sparse", "vals")};
  EXPECT_EQ(ld7(full, 24).rc, 6);  // no room for the dense copy
  Sparse packed;
  packed.vals = ref("pedigree", "packed");
  packed.starts.assign(12, 0);
  EXPECT_EQ(vsd(packed, 9, 100).rc, 6);
  // A row whose columns are not ascending is an internal inconsistency.
  const Sparse bad{{0, 1, 2, 3, 4, 5},
                   {1, 2, 3, 4, 5, 2, 1, 6},
                   {4.0, 4.0, 4.0, 4.0, 4.0, 1.0, 1.0, 6.0}};
  EXPECT_EQ(ld7(bad, 200).rc, 109);
}

TEST(KnownLogdet, NegativePivotsOfADenseInverse) {
  int32_t zero = 0;
  k7vcormsg_("", zero, 0);
  Sparse s;
  s.vals = ref("indefinite", "packed");
  s.starts.assign(3, 0);
  const Result r = vsd(s, 9, 100);
  EXPECT_EQ(r.rc, 0);
  EXPECT_NEAR(r.logdet, ref("indefinite", "logdet")[0], 1e-12);
  const std::string text = "GIV matrix not positive definite: Negative pivots";
  EXPECT_EQ(std::string(k7vxer_.text[0], text.size()), text);
  EXPECT_EQ(k7vxer_.level[0], 3);
}

}  // namespace
