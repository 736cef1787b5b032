/*
 * Turns a text case into a system of mixed-model equations in one flat store and drives the engine
 * routines over it. system_for() lays out the store with prepare() and builds the equation table,
 * form_case() fills in the equations, and absorb() then works on those same words, with order() as
 * an optional step between the two. exchange_system() fills the store straight from a given
 * matrix, so it needs no forming. fitted() reads the solutions that absorb() leaves behind.
 */
#include "equation_model.h"

#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include "equations/equations.h"

namespace eqtest {

const std::vector<double>& Case::operator[](const std::string& key) const {
  auto it = v.find(key);
  // Unlike the map's own operator[], a missing key throws instead of adding an empty entry. A key
  // read unconditionally, such as weights in form_case(), must therefore stand in the table even
  // when it has no values.
  if (it == v.end()) throw std::runtime_error("case " + name + ": no key " + key);
  return it->second;
}

// The result refers into `cases`, which must outlive it; among duplicate names the first wins.
const Case& find_case(const std::vector<Case>& cases, const std::string& name) {
  for (const Case& c : cases)
    if (c.name == name) return c;
  throw std::runtime_error("no case " + name);
}

std::vector<Case> read_cases(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::vector<Case> out;
  std::string line;
  Case cur;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "case") {
      cur = Case{};
      ls >> cur.name;
    } else if (key == "end") {
      // A case joins the result at its end line, so a block without one is not returned.
      out.push_back(cur);
    } else if (!key.empty()) {
      // A key repeated within a case appends to its earlier values, and a key without values still
      // gets an empty entry, which has() reports as present. NA is read as 0; std::stod throws on
      // other text that is not a number.
      std::vector<double>& vals = cur.v[key];
      std::string tok;
      while (ls >> tok) vals.push_back(tok == "NA" ? 0.0 : std::stod(tok));
    }
  }
  return out;
}

bool System::guards_intact() const {
  for (int64_t k = extent; k < extent + kGuardWords; ++k)
    if (ws[k] != kGuard) return false;
  return true;
}

bool System::prepare(int32_t neq_, int32_t neqd_, int64_t extent_) {
  neq = neq_;
  neqd = neqd_ < 1 ? 1 : neqd_;
  extent = extent_;
  // All words start as the guard value and the store proper is zeroed after the size check, so a
  // false return leaves no headers and LX as it was.
  ws.assign(extent + kGuardWords, kGuard);
  LSSP = int64_t(neqd) * (neqd + 1) / 2;
  // The store holds the dense triangle, NCAP value words and NCAP words of link pairs, two int32
  // to a word. With neqd 3 and extent 1000, LSSP is 6 and NCAP is 993 / 2 = 496, so 6 + 2 * 496 =
  // 998 words are in use.
  NCAP = (extent - LSSP - 1) / 2;
  if (neq + 5 * LSSP >= extent) return false;
  for (int64_t k = 0; k < extent; ++k) ws[k] = 0.0;
  int32_t* l = links();
  // Node h is the header of equation neqd + h: column 1, because its value is the right-hand side,
  // and next node -1, the end of the list.
  for (int64_t h = 1; h <= neq - neqd; ++h) {
    l[2 * (h - 1)] = 1;
    l[2 * (h - 1) + 1] = -1;
  }
  LX = neq - neqd;
  return true;
}

// Needs neq, nfact, nlfact and tyfact in place, so it runs after prepare(); order() and absorb()
// both use the table.
void System::table() {
  eqtable.assign(2 * static_cast<size_t>(neq) + 2, 0);
  const int32_t zero = 0;
  k7vmor_(nfact, nlfact.data(), eqtable.data(), neq, tyfact.data(), zero);
}

void System::order(int32_t isort, bool reorder) {
  std::vector<int32_t> work(4 * static_cast<size_t>(neq) + 4);
  const int32_t nest[3] = {0, 0, 0};
  const int32_t lstruc = 16, nstruc = 0, nhigh = 0, trace = 0, unit = 19;
  const int32_t re = reorder ? 1 : 0;
  order_equations(ssp(), links(), NCAP, LSSP, LX, neqd, neq, nlfact.data(), nfact,
                  tyfact.data(), nullptr, lstruc, nstruc, nhigh, nullptr, isort, re, nest,
                  trace, unit, eqtable.data(), work.data(), ifault);
}

void System::absorb(int32_t nit, bool reorder, int32_t variant, int32_t* marker,
                    const int32_t* draw, double sigma2) {
  const bool drawing = draw != nullptr && draw[0] >= 1;
  // When drawing, the second half of soln takes the draws: that of equation e is at soln[neq + e -
  // 1].
  soln.assign(drawing ? 2 * neq : neq, 0.0);
  vsoln.assign(neq, 0.0);
  yssqu.assign(nfact + 1, 0.0);
  noeff.assign(nfact + 1, 0);
  std::vector<double> scratch(neq);
  const int32_t nodraw[2] = {0, 0}, tol[2] = {0, 0};
  // The last neq link pairs are set aside for row starts: that of row p is in pair rsbase + p.
  const int64_t rsbase = NCAP - neq;
  const int32_t re = reorder ? 1 : 0, debug = 0, unit = 19;
  k7vxxa_(ssp(), links(), NCAP, LX, neqd, LSSP, neq, nfact, nlfact.data(), eqtable.data(),
          rsbase, det, yssqu.data(), noeff.data(), nsing, soln.data(), scratch.data(),
          vsoln.data(), sigma2, draw ? draw : nodraw, marker, nit, tol, variant, nswap, re,
          ifault, debug, unit);
}

namespace {

// Rounds to the nearest integer, halves away from zero, so 2.9999 gives 3 and -1.2 gives -1; a
// plain cast would make the first 2.
int32_t vec_int(double v) { return static_cast<int32_t>(v + (v < 0 ? -0.5 : 0.5)); }

}  // namespace

System system_for(const Case& c, int64_t extent) {
  System s;
  for (double v : c["nlfact"]) s.nlfact.push_back(vec_int(v));
  // form_case() keeps the residual in structure record 1 and the known inverse in record 2, so the
  // code has to name record 2.
  for (double v : c["tyfact"]) s.tyfact.push_back(vec_int(v) == 10001 ? 10002 : vec_int(v));
  s.nfact = static_cast<int32_t>(s.nlfact.size());
  int32_t neq = 1;
  for (int32_t n : s.nlfact) neq += n;
  s.N = static_cast<int32_t>(c["row_len"].size());
  if (extent == 0) extent = 200000;
  // The outcome of prepare() is not passed on: a caller that asks for a small extent must check
  // the room itself before forming.
  s.prepare(neq, vec_int(c.num("neqd")), extent);
  s.table();
  return s;
}

int32_t form_case(const Case& c, System& s, Augmented* aug) {
  const int32_t N = s.N, neq = s.neq;
  // Design rows.
  std::vector<double> yxz(c["row_val"]);
  std::vector<int32_t> kyxz, keyd;
  for (double v : c["row_eq"]) kyxz.push_back(vec_int(v));
  // Zero-based start of each design row in the value list: row lengths 3, 2, 4 give 0, 3, 5.
  int32_t off = 0;
  for (double len : c["row_len"]) {
    keyd.push_back(off);
    off += vec_int(len);
  }
  const int64_t lyxz = static_cast<int64_t>(yxz.size());

  // Structures: 1 the residual (identity, or known weights in record 1),
  // 2 a known inverse for the random term coded 10002 (record 2); or, for a
  // structured case, 1 and 2 the residual components and 3 and 4 those of
  // the random term coded 20003, their inverses formed (dense packed) in x.
  const int32_t lstruc = 16, nstruc = 4;
  std::vector<int32_t> struc(lstruc * nstruc, 0);
  std::vector<int64_t> strucm(6 * nstruc, 0);
  std::vector<int32_t> lcainv(10, 0);
  // One filler element comes first, and positions into ainv count from 1, so the first inverse
  // stored starts at 2.
  std::vector<double> ainv(1, 0.0);
  std::vector<int32_t> llainv(1, 0);
  std::vector<double> x(4, 0.0);
  struc[0] = N;
  const std::vector<double>& w = c["weights"];
  const bool weighted = w.size() == static_cast<size_t>(N);
  if (weighted) {
    struc[2] = -1;
    lcainv[0] = N;
    lcainv[1] = 8;
    lcainv[2] = static_cast<int32_t>(ainv.size()) + 1;
    ainv.insert(ainv.end(), w.begin(), w.end());
  }
  if (c.has("known_type")) {
    const int32_t type = vec_int(c.num("known_type"));
    const auto& ki = c["known_i"];
    const auto& kj = c["known_j"];
    const auto& kv = c["known_v"];
    int32_t order = 0;
    // The order is the largest row index present, so the last row must have at least one entry.
    for (double i : ki) order = std::max(order, vec_int(i));
    struc[lstruc + 0] = order;
    struc[lstruc + 2] = -2;
    x[0] = c.num("known_scale");
    strucm[6 + 5] = 1;  // the scale factor is x(1)
    lcainv[5] = order;
    lcainv[6] = type;
    lcainv[7] = static_cast<int32_t>(ainv.size()) + 1;
    if (type == 7) {
      lcainv[8] = static_cast<int32_t>(llainv.size()) + 1;
      // Row starts: the number of values before each row.
      std::vector<int32_t> starts(order + 1, 0);
      for (double i : ki) ++starts[vec_int(i)];
      for (int32_t r = 1; r <= order; ++r) starts[r] += starts[r - 1];
      // Entries in rows 1, 2, 2 give the starts 0, 1. Columns and values are copied in the order
      // given, so known_i must already be sorted by row.
      llainv.insert(llainv.end(), starts.begin(), starts.end() - 1);
      for (double j : kj) llainv.push_back(vec_int(j));
      ainv.insert(ainv.end(), kv.begin(), kv.end());
    } else {
      std::vector<double> packed(int64_t(order) * (order + 1) / 2, 0.0);
      for (size_t k = 0; k < ki.size(); ++k) {
        const int64_t i = vec_int(ki[k]), j = vec_int(kj[k]);
        // Lower triangle by rows, so entries need i >= j: (3, 2) goes to 3 + 2 - 1 = 4. Pairs not
        // listed stay zero.
        packed[i * (i - 1) / 2 + j - 1] = kv[k];
      }
      ainv.insert(ainv.end(), packed.begin(), packed.end());
    }
  }
  // A square matrix (row-major) stored dense packed in x; its position.
  auto put_packed = [&](const std::vector<double>& m) {
    const int64_t n = std::lround(std::sqrt(double(m.size())));
    const int64_t pos = static_cast<int64_t>(x.size()) + 1;
    for (int64_t i = 0; i < n; ++i)
      for (int64_t j = 0; j <= i; ++j) x.push_back(m[i * n + j]);
    return pos;
  };
  int32_t ncomp = 1;
  // Multivariate: the pattern inverses are formed in x; locator (9, 0, pos).
  int32_t ntrt = 1, necode = 0;
  std::vector<int64_t> patterns(5, 0);
  std::vector<int32_t> patno(1, 0);
  if (c.has("ntrt")) {
    ntrt = vec_int(c.num("ntrt"));
    necode = 0;
    patterns.clear();
    for (const char* key : {"pinv1", "pinv2", "pinv3"}) {
      // Patterns are numbered without gaps: the first missing key ends the list.
      if (!c.has(key)) break;
      ++necode;
      patterns.insert(patterns.end(), {0, 0, 9, 0, put_packed(c[key])});
    }
    patno.clear();
    for (double v : c["patno"]) patno.push_back(vec_int(v));
  }
  if (c.has("rinv1")) {
    int32_t k = 0;
    for (const char* key : {"rinv1", "rinv2", "ginv1", "ginv2"}) {
      // With rinv1 present the other three keys are required, as a missing one throws. These
      // entries replace the size set for record 1 above.
      const std::vector<double>& m = c[key];
      struc[k * lstruc + 0] = static_cast<int32_t>(std::lround(std::sqrt(double(m.size()))));
      struc[k * lstruc + 2] = 1;  // a formed structure
      strucm[k * 6 + 3] = 9;      // dense packed inverse
      strucm[k * 6 + 5] = put_packed(m);
      ++k;
    }
    ncomp = 2;
  }
  std::vector<double> gamma(c["gamma"]);
  std::vector<double> strlogdet(nstruc, 0.0);
  std::vector<double> a(neq + 1), rowval(N + 64);
  std::vector<int32_t> list(neq + 2), marks(neq + 2), rowcol(N + 2 * neq + 2);
  // These flags lie in the last neq - 1 link pairs, still zero from prepare(), in the area
  // absorb() later uses for row starts.
  const int32_t* flags = s.links() + 2 * (s.NCAP - neq + 1);
  double logdet = 0.0;
  const double sigma2 = c.num("sigma2"), dpmv = kMissing;
  const int32_t first = 1, nainv = 2, zero = 0, unit = 19;
  const int64_t wpos = 0, woff = 0;
  int32_t leftout = 0;
  std::vector<int32_t> icur(neq + N + 8, 0);
  int32_t* links = s.links();
  const int32_t augment = aug != nullptr ? 1 : 0;
  // The caller sets order and offset beforehand; order 4 gives 10 zeroed cells.
  if (aug != nullptr) aug->m.assign(static_cast<size_t>(aug->order) * (aug->order + 1) / 2, 0.0);
  k7vxxs_(yxz.data(), kyxz.data(), lyxz, s.ssp(), links, links, s.NCAP, s.LX, s.neqd, s.LSSP,
          keyd.data(), flags, N, first, neq, ncomp, struc.data(), patterns.data(), lstruc,
          strucm.data(), gamma.data(), dpmv, a.data(), rowval, list.data(),
          marks.data(), logdet, strlogdet.data(), sigma2, ntrt, necode, nullptr, x.data(),
          rowcol, leftout, patno.data(), lcainv.data(), ainv.data(), llainv.data(), wpos,
          woff, icur.data(), augment, aug != nullptr ? aug->m.data() : nullptr,
          aug != nullptr ? aug->order : zero, aug != nullptr ? aug->offset : zero, zero, s.ifault,
          unit);
  // The design rows have gone in by now; the next call adds the terms' part from gamma and the
  // structures, and is skipped after a fault.
  if (s.ifault != 0) return s.ifault;
  int32_t output = 0, ngamma = static_cast<int32_t>(gamma.size());
  const int32_t submod = 0;
  std::vector<int32_t> submds(s.nfact, 0);
  std::vector<double> work(neq + 64);
  k7vxxg_(s.ssp(), links, links, s.NCAP, s.LX, s.neqd, s.LSSP, neq, s.nfact, s.nlfact.data(),
          submds.data(), submod, gamma.data(), ngamma, s.tyfact.data(), struc.data(), lstruc,
          nstruc, nainv, lcainv.data(), ainv.data(), llainv.data(), x.data(), nullptr,
          strucm.data(), rowcol, work, output, zero, s.ifault, unit);
  return s.ifault;
}

std::vector<double> fitted(const Case& c, const System& s) {
  std::vector<double> out;
  const auto& eq = c["row_eq"];
  const auto& val = c["row_val"];
  size_t k = 0;
  for (double len : c["row_len"]) {
    double f = 0.0;
    for (int32_t i = 0; i < vec_int(len); ++i, ++k) {
      const int32_t e = vec_int(eq[k]);
      // Equation 1 is the response, whose coefficient is the observation itself, so it must not
      // enter the fit. k runs on across rows, because the entries of all rows lie end to end.
      if (e > 1) f += val[k] * s.soln[e - 1];
    }
    out.push_back(f);
  }
  return out;
}

System exchange_system(const Case& c, int64_t extent) {
  System s;
  const auto& nl = c["nlfact"];
  s.nfact = static_cast<int32_t>(nl.size());
  for (double n : nl) s.nlfact.push_back(static_cast<int32_t>(n));
  s.tyfact.assign(nl.size(), 0);
  const int32_t neq = 1 + std::accumulate(s.nlfact.begin(), s.nlfact.end(), 0);
  const int32_t neqd = static_cast<int32_t>(c.num("neqd"));
  if (!s.prepare(neq, neqd, extent)) throw std::runtime_error("case " + c.name + ": no room");
  s.table();
  const auto& m = c["m"];
  // Packed lower triangle with indices from 1; at() throws when the case gives too few values.
  auto M = [&](int i, int j) { return m.at(static_cast<size_t>(i * (i - 1) / 2 + j - 1)); };
  for (int i = 1; i <= neqd; ++i)
    for (int j = 1; j <= i; ++j) s.ssp()[i * (i - 1) / 2 + j - 1] = M(i, j);
  for (int e = neqd + 1; e <= neq; ++e) {
    // With neqd 3, equation 5 has header node 2.
    const int64_t h = e - neqd;
    s.values()[h - 1] = M(e, 1);
    int64_t last = h;
    for (int j = 2; j <= e; ++j) {
      // Zero couplings get no node, but the diagonal is stored even when zero, so each sparse row
      // ends in its diagonal.
      if (M(e, j) == 0.0 && j != e) continue;
      k7vlld_(s.values(), s.links(), s.LX, last, j, M(e, j));
      // The node just added is the one at LX, and the next element has to be linked behind it.
      last = s.LX;
    }
  }
  return s;
}

}  // namespace eqtest
