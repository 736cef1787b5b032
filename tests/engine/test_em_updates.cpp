// EM updates of unstructured matrices and their packed-matrix routines.  The
// single-variance reference values come from data/em_single_variance.R (a
// one-way model solved densely in R).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "iteration/iteration.h"
#include "services/message_queue.h"

namespace {

TEST(EmPackedRoutines, ProductsSolveAndQuadraticForm) {
  // A = [[4, 1, 0], [1, 3, 1], [0, 1, 2]] packed by rows; x = (1, -2, 3).
  const std::vector<double> A = {4, 1, 3, 0, 1, 2};
  const double x[3] = {1, -2, 3};
  double y[3];
  k7vems_(A.data(), x, y, 3);
  EXPECT_DOUBLE_EQ(y[0], 2.0);
  EXPECT_DOUBLE_EQ(y[1], -2.0);
  EXPECT_DOUBLE_EQ(y[2], 4.0);

  // Solve A z = y back to x.
  std::vector<double> a = A, b = {2.0, -2.0, 4.0};
  k7vemb_(b.data(), a.data(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(b[i], x[i], 1e-13);

  // P = A B A with B = I gives A^2; (1, 1) of A^2 is 17, (3, 2) is 5.
  const std::vector<double> I = {1, 0, 1, 0, 0, 1};
  std::vector<double> P(6), w(3);
  k7vemp_(P.data(), A.data(), I.data(), w.data(), 3);
  EXPECT_DOUBLE_EQ(P[0], 17.0);
  EXPECT_DOUBLE_EQ(P[4], 5.0);

  // P := F P F' with F full by columns: F = [[1, 2], [0, 1]], P = I -> [[5, 2], [2, 1]].
  const double F[4] = {1, 0, 2, 1};
  std::vector<double> Q = {1, 0, 1}, T(3), w2(2);
  k7vemm_(F, Q.data(), w2.data(), T.data(), 2);
  EXPECT_DOUBLE_EQ(Q[0], 5.0);
  EXPECT_DOUBLE_EQ(Q[1], 2.0);
  EXPECT_DOUBLE_EQ(Q[2], 1.0);

  // Half the quadratic form of x over rows and columns 2..3 only.
  double s = 0.0;
  k7vsct_(s, x, A.data(), 2, 3);
  EXPECT_DOUBLE_EQ(s, 0.5 * (3 * 4 + 2 * 1 * (-2) * 3 + 2 * 9));
  k7vsct_(s, x, A.data(), 3, 2);
  EXPECT_EQ(s, 0.0);
}

// Runs k7vemu_ with `code` on one unstructured q x q matrix (parameters 1 ..
// q(q + 1) / 2) crossed with the identity of four levels, the scale
// parameter last, every parameter in its own AI row; the inverse
// coefficient matrix comes from `reader`.  Returns the EM count.
int32_t emu_us_by_four(int32_t code, int32_t q, std::vector<int32_t>& rgmstr,
                       const std::vector<double>& soln, std::vector<double>& scores,
                       const std::vector<double>& aisave, double s2,
                       std::vector<double>& gstart, const InverseReader& reader) {
  const int32_t npar = q * (q + 1) / 2, nwv = npar + 1;
  std::vector<int32_t> struc(32, 0);
  struc[0] = q, struc[1] = npar, struc[2] = 9, struc[3] = 1, struc[14] = 1;  // US q x q
  struc[16] = 4, struc[18] = 0;                                              // identity of 4
  std::vector<int32_t> airow(2 * static_cast<std::size_t>(nwv)), tyfact = {20001},
      nlfact = {4 * q}, nrsect = {11, 2, 3};
  for (int32_t k = 1; k <= nwv; ++k) airow[2 * (k - 1)] = airow[2 * (k - 1) + 1] = k;
  const std::vector<double> gentry = gstart;
  int32_t count = 0, pcmax = 0;
  const int32_t nstruc = 2, lstruc = 16, nsect = 1, nspat = 1, nfact = 1;
  const int32_t target = 0, debug = 0, unit = 19;
  k7vemu_(code, count, target, struc.data(), lstruc, nstruc, rgmstr.data(), soln.data(), nwv,
          nsect, nspat, nrsect.data(), airow.data(), pcmax, aisave.data(), scores.data(), nfact,
          nlfact.data(), s2, gstart.data(), gentry.data(), tyfact.data(), reader, debug, unit);
  return count;
}

// A one-way model with four levels: one unstructured 1 x 1 (parameter 1)
// crossed with the identity of the levels, scale parameter 2.
struct SingleVariance {
  double s2 = 0.85169923416104898;
  std::vector<double> u = {  // the solutions of the levels
     -1.0540612671153382, 0.4136806683685319, -0.45071942446043156,
                           1.0911000232072423};
  std::vector<double> cu = {0.34861916918078439, 0.34861916918078434, 0.38273381294964026,
                            0.34861916918078434};
  double score = 1.8064683887677337, em = 1.1425847552480946, pxem = 2.2197230229859302;
  double gamma = 0.7;
  int32_t start_code = 1;

  static double element(const void* c, int32_t e1, int32_t e2, int32_t& fault) {
    const auto* self = static_cast<const SingleVariance*>(c);
    fault = 0;
    if (e1 != e2 || e1 < 2 || e1 > 5) return 0.0;
    return self->cu[e1 - 2];
  }

  // Runs k7vemu_ with `code`; returns the new value, the EM count and code.
  double run(int32_t code, int32_t& count, int32_t& mark) {
    std::vector<int32_t> rgmstr = {start_code, 4};
    std::vector<double> soln = {5.0}, scores = {score, 0.0}, gstart = {gamma, 1.0};
    for (double v : u) soln.push_back(v);
    InverseReader reader;
    reader.element = &SingleVariance::element;
    reader.context = this;
    count = emu_us_by_four(code, 1, rgmstr, soln, scores, {1.0, 0.0, 1.0}, s2, gstart, reader);
    mark = rgmstr[0];
    return gstart[0];
  }
};

TEST(EmUpdates, SingleVarianceAgainstDenseOracle) {
  SingleVariance m;
  int32_t count = 0, mark = 0;
  // Code 5: the single step gamma + gamma^2 2 s / L, the dense EM step.
  EXPECT_NEAR(m.run(5, count, mark), m.em, 1e-12);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(mark, 61);
  // Code 6: the single step is counted but discarded; one PX-EM iteration
  // from the entry value reads the inverse blocks and the solutions.
  EXPECT_NEAR(m.run(6, count, mark), m.pxem, 1e-10);
  EXPECT_EQ(count, 2);
  // EM iterations converge towards the local optimum; code 1 runs ten.
  const double e1 = m.run(1, count, mark);
  EXPECT_EQ(count, 11);
  EXPECT_TRUE(std::isfinite(e1));
  // The EM mark keeps a code's meaning: a restrained unconstrained
  // parameter (53) becomes 63, which the next evaluation returns to 3.
  m.start_code = 53;
  m.run(5, count, mark);
  EXPECT_EQ(mark, 63);
  m.start_code = 3;
  m.run(5, count, mark);
  EXPECT_EQ(mark, 63);
  // A fixed (4) or linked (5) parameter keeps its value whatever the code:
  // nothing is counted.
  for (int32_t held : {4, 5}) {
    m.start_code = held;
    for (int32_t code : {1, 2, 5}) {
      EXPECT_EQ(m.run(code, count, mark), m.gamma);
      EXPECT_EQ(count, 0);
      EXPECT_EQ(mark, held);
    }
  }
}

// An unstructured 2 x 2 crossed with four levels whose solutions are
// collinear (u_2 = 2 u_1) and whose prediction-error blocks are tiny: the
// iterations drive the matrix towards rank one.
struct CollinearPair {
  double cblock = 1e-10;  // diagonal of each level's block of the inverse
  std::vector<double> u1 = {-1.0, 0.5, 1.5, -0.25};
  int32_t start_code[3] = {1, 3, 1};

  static double element(const void* c, int32_t e1, int32_t e2, int32_t& fault) {
    const auto* self = static_cast<const CollinearPair*>(c);
    fault = 0;
    return e1 == e2 ? self->cblock : 0.0;
  }

  // Runs k7vemu_ with `code` from G0 = [[1, 0.2], [0.2, 1]]; returns G.
  std::vector<double> run(int32_t code, int32_t& count, std::vector<int32_t>& marks) {
    std::vector<int32_t> rgmstr = {start_code[0], start_code[1], start_code[2], 4};
    // Equation 1, then the first coefficient of the four levels, then the second.
    std::vector<double> soln = {5.0};
    for (double v : u1) soln.push_back(v);
    for (double v : u1) soln.push_back(2.0 * v);
    std::vector<double> scores(4, 0.0), gstart = {1.0, 0.2, 1.0, 1.0};
    InverseReader reader;
    reader.element = &CollinearPair::element;
    reader.context = this;
    count = emu_us_by_four(code, 2, rgmstr, soln, scores, std::vector<double>(10, 0.0), 1.0,
                           gstart, reader);
    marks.assign(rgmstr.begin(), rgmstr.begin() + 3);
    return {gstart[0], gstart[1], gstart[2]};
  }
};

bool queued(const char* text) {
  for (int k = 0; k < MessageQueue::kSlots; ++k)
    if (k7vxer_.level[k] != 0 &&
        std::string(k7vxer_.text[k], MessageQueue::kWidth).rfind(text, 0) == 0)  // blank-padded
      return true;
  return false;
}

TEST(EmUpdates, AlmostSingularResultIsHeldWithCodeEight) {
  CollinearPair m;
  int32_t count = 0;
  std::vector<int32_t> marks;
  // EM iterations drive the matrix towards rank one; they stop once
  // G(1,1) G^-1(1,1) passes 1e7 and the result, past 1e8, is held (code 8
  // for the positive and the unconstrained parameter alike) with a note.
  m.cblock = 1e-8;
  k7vxer_.reset();
  std::vector<double> g = m.run(1, count, marks);
  EXPECT_EQ(count, 3);  // the single step and two iterations
  EXPECT_EQ(marks, (std::vector<int32_t>{8, 8, 8}));
  EXPECT_TRUE(queued("US structure fixed; almost SINGULAR"));
  const double rho = g[1] / std::sqrt(g[0] * g[2]);
  EXPECT_GT(rho, 1.0 - 1e-7);
  EXPECT_LT(rho, 1.0);
  // A restrained parameter (53) is held as well, not turned into a free code.
  m.start_code[1] = 53;
  m.run(1, count, marks);
  EXPECT_EQ(marks, (std::vector<int32_t>{8, 8, 8}));
  m.start_code[1] = 3;
  // A PX-EM iterate that cannot be inverted: the previous iterate (here the
  // entry matrix) is put back and held, without the note.
  m.cblock = 1e-10;
  k7vxer_.reset();
  g = m.run(2, count, marks);
  EXPECT_EQ(g, (std::vector<double>{1.0, 0.2, 1.0}));
  EXPECT_EQ(marks, (std::vector<int32_t>{8, 8, 8}));
  EXPECT_FALSE(queued("US structure fixed; almost SINGULAR"));
  // The single step alone (code 5) keeps the EM mark.
  m.run(5, count, marks);
  EXPECT_EQ(marks, (std::vector<int32_t>{61, 63, 61}));
  k7vxer_.reset();
}

}  // namespace
