// Test support for the equation routines: reads the R-made case tables and
// lays one system of mixed-model equations out in a workspace the way the
// iteration body does, then forms, orders and absorbs it.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "workspace_views.h"

namespace eqtest {

// One block of a case table: "case <name>", "<key> <values...>", "end".
struct Case {
  std::string name;
  std::map<std::string, std::vector<double>> v;
  const std::vector<double>& operator[](const std::string& key) const;
  double num(const std::string& key) const { return (*this)[key].at(0); }
  bool has(const std::string& key) const { return v.count(key) > 0; }
};
std::vector<Case> read_cases(const std::string& file);
// The case of that name (std::runtime_error when there is none).
const Case& find_case(const std::vector<Case>& cases, const std::string& name);

// Words past the end of the store that must keep this value.
constexpr double kGuard = -123.25;
constexpr int kGuardWords = 64;
// The missing-value code of the responses.
constexpr double kMissing = -1e37;

struct System {
  int32_t neq = 0, neqd = 1, nfact = 0, N = 0;
  int64_t extent = 0, LSSP = 0, NCAP = 0, LX = 0;
  std::vector<double> ws;  // the store area followed by guard words
  std::vector<int32_t> nlfact, tyfact, eqtable;
  // Results of the absorption.
  double det = 0.0;
  int32_t nsing = 0, nswap = 0, ifault = 0;
  std::vector<double> soln, vsoln, yssqu;
  std::vector<int32_t> noeff;

  double* ssp() { return ws.data(); }
  ws_int32* links() { return int32_view(ws.data() + LSSP + NCAP); }
  double* values() { return ws.data() + LSSP; }
  double rss() const { return ws[0]; }
  bool guards_intact() const;

  // Lays out an empty store of `extent` words (headers, dense block, LX,
  // exclusion flags); false when the iteration body would refuse it.
  bool prepare(int32_t neq_, int32_t neqd_, int64_t extent_);
  // Builds the equation table.
  void table();
  // Runs the ordering of `isort` (re-ordering flag as given).
  void order(int32_t isort, bool reorder = false);
  // Absorbs; nit is the iteration number.  `draw` (two words) switches the
  // random-draw mode on, `marker` the snapshot mode.
  void absorb(int32_t nit = 1, bool reorder = false, int32_t variant = 1,
              int32_t* marker = nullptr, const int32_t* draw = nullptr, double sigma2 = 1.0);
};

// The packed augmented matrix that the forming may write besides the
// equations: `order` rows (equations, then records), the records' rows
// from offset + neq + 1.
struct Augmented {
  int32_t order = 0, offset = 0;
  std::vector<double> m;  // packed lower triangle, order(order + 1)/2 values
};

// Forms a case's equations (data and inverse variance matrices) into `s`,
// and with `aug` the records' rows of the augmented matrix.  Returns the
// fault code (0 on success).
int32_t form_case(const Case& c, System& s, Augmented* aug = nullptr);

// A fresh system for a case with `extent` words (0: a generous default).
System system_for(const Case& c, int64_t extent = 0);

// A system given by the lower triangle of its full coefficient matrix (key
// m, response first, by rows; keys neqd and nlfact): equations up to neqd go
// into the dense block, the others become sparse rows (right-hand side in
// the header, diagonal last).
System exchange_system(const Case& c, int64_t extent = 40000);

// Fitted values W b of the case's design rows with the solutions of `s`.
std::vector<double> fitted(const Case& c, const System& s);

}  // namespace eqtest
