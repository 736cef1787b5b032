// Conditional Wald F tests of the dense fixed terms under marginality: each
// term is tested with the terms fitted before it in the model and, of the
// terms fitted after it, those that contain it (or are aliased with it)
// left out; the user's own F-test groups; the model code of every term.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "services/services.h"
#include "wald/wald.h"

namespace {

inline bool contains(uint64_t outer, uint64_t inner) { return (outer & inner) == inner; }

// Factor identities of the terms, one bit per identity occurrence.
struct Identities {
  std::vector<int32_t> list;  // identity of bit k

  // Sets in `mask` the bit of the first entry holding `id` whose bit is
  // clear, appending the identity when there is none.  False once bit 63 is
  // set (the mask is full and its collection stops).
  bool add(uint64_t& mask, int32_t id) {
    for (std::size_t k = 0; k < list.size(); ++k)
      if (list[k] == id && !(mask & (uint64_t(1) << k))) {
        mask |= uint64_t(1) << k;
        return k < 63;
      }
    if (list.size() >= 64) return true;  // no bit left for it
    list.push_back(id);
    const std::size_t k = list.size() - 1;
    mask |= uint64_t(1) << k;
    return k < 63;
  }
};

// The mask of model factor f: its own identity, or those of the components
// of an interaction followed through its chain.
uint64_t term_mask(const WaldTerms& t, int32_t f, Identities& ids) {
  uint64_t mask = 0;
  std::vector<int32_t> stack;
  int32_t cur = f;
  int guard = 0;
  auto valid = [&](int32_t g) { return g >= 1 && g <= t.nfact; };
  for (;;) {
    if (++guard > 10000 || !valid(cur)) break;
    const int32_t nl = t.nlev[cur - 1];
    bool next = false;
    if (nl > 0) {
      if (!ids.add(mask, term_word(t.inter, cur, TermWord::Column) + 1)) return mask;
    } else if (nl == 0) {
      const int32_t w1 = term_word(t.inter, cur, TermWord::Code),
                    w2 = term_word(t.inter, cur, TermWord::Second);
      if (w2 <= 0) {
        mask = 0;
      } else {
        stack.push_back(w2);
        if (w1 <= 0) {
          if (w1 == TermCode::Trait) {
            if (!ids.add(mask, 0)) return mask;
          } else {
            mask = 0;
          }
        } else {
          cur = w1;
          next = true;
        }
      }
    }
    if (next) continue;
    if (stack.empty()) break;
    cur = stack.back();
    stack.pop_back();
  }
  return mask;
}

// A user's F-test group: the position of its count in ownlst (0-based) and
// its number of entries.
struct Group {
  int64_t at;
  int32_t c;
};

// What the steps of k7vfcon_ share: the handled terms, their first
// equations, masks and marginality codes, the adjusted ranks, the working
// copy of the dense block and the test patterns.
struct ConditionalTests {
  const WaldTerms& terms;
  const int32_t* noeff;
  int32_t neqdf, neqd, s;
  int64_t lssp;
  const double* C;
  double* fvaldf;
  int32_t n = 0;                 // the handled positions 1..n
  std::vector<int32_t> first{};  // first equation of each position
  std::vector<int32_t> Mf{};     // the adjusted ranks (s x s)
  std::vector<uint64_t> mask{};
  std::vector<int32_t> code{};
  int32_t Lmax = 0;
  std::vector<Group> groups{};
  std::vector<double> W{};        // working copy of the dense block
  std::vector<int32_t> pat{};     // pattern of the current test
  std::vector<int32_t> rows{};    // pattern rows of the tests made (s x s)

  std::size_t z(int32_t p) const { return static_cast<std::size_t>(p); }
  std::string name(int32_t p) const { return wald_factor_name_(terms, terms.neword[p - 1]); }
  int32_t eqs(int32_t p) const { return terms.nlfact[p - 1]; }
  bool fits(int32_t p) const { return first[z(p)] + eqs(p) - 1 <= neqd; }
  int32_t mf(int32_t a, int32_t b) const {
    if (a < 1 || b < 1 || a > s || b > s) return 0;
    return Mf[static_cast<std::size_t>(int64_t(a - 1) * s + (b - 1))];
  }
  bool positive(int32_t p) const {
    const uint64_t m = mask[z(p)];
    return m != 0 && !(m >> 63);
  }
  int32_t pos_of(int32_t f) const {
    for (int32_t p = 1; p <= n; ++p)
      if (terms.neword[p - 1] == std::abs(f)) return p;
    return 0;
  }
  void restart() { std::copy(C, C + lssp, W.begin()); }
  void absorb(int32_t p) {
    if (eqs(p) > 0 && fits(p)) k7vkdr_(W.data(), lssp, neqd, first[z(p)], first[z(p)] + eqs(p) - 1);
  }
  int32_t* row(int32_t t) { return rows.data() + int64_t(t - 1) * s; }
  // The test of position t from the working block, and its pattern row.
  void test(int32_t t) {
    fvaldf[t - 1] = fits(t) ? aotss_(W.data(), first[z(t)], eqs(t), noeff[t - 1], nullptr, nullptr) : 0.0;
    for (int32_t u = 1; u <= n; ++u) row(t)[u - 1] = pat[z(u)];
    for (int32_t u = n + 1; u <= s; ++u) row(t)[u - 1] = 1;  // not handled: left in the model
    row(t)[t - 1] = 3;
  }
};

// Handled positions and their first equations: the last position with
// equations inside the denominator-df block, at most s.
void handled_positions(ConditionalTests& ct) {
  const WaldTerms& terms = ct.terms;
  const int32_t nfactp = terms.nfactp;
  ct.first.assign(static_cast<std::size_t>(nfactp) + 1, 0);
  int32_t n = 0;
  int64_t count = 1;
  for (int32_t p = 1; p <= nfactp; ++p) {
    const int32_t f = terms.neword[p - 1];
    ct.first[ct.z(p)] = static_cast<int32_t>(count + 1);
    const bool skip = ct.noeff[p - 1] == 0 && f >= 1 && f <= terms.nfact && term_word(terms.inter, f, TermWord::Code) == TermCode::AddedCoding;
    if (!skip) count += terms.nlfact[p - 1];
    if (ct.noeff[p - 1] > 0 && count <= ct.neqdf) n = p;
  }
  ct.n = std::min(n, ct.s);
}

// The user's groups as they stand in ownlst (element 1 the used length,
// bounded by fown).
void read_groups(ConditionalTests& ct, int32_t fown, const int32_t* ownlst) {
  if (fown < 1 || ownlst == nullptr) return;
  const int64_t used = std::min<int64_t>(ownlst[0], fown);
  int64_t at = 1;
  while (at < used) {
    const int32_t c = ownlst[at];
    if (c < 1 || at + c > used - 1) break;
    ct.groups.push_back({at, c});
    at += c + 1;
  }
}

// Why group e (c entries) would change a term's numerator df ("" when it
// would not).
std::string group_conflict(const ConditionalTests& ct, const int32_t* e, int32_t c) {
  std::string why;
  for (int32_t i = 0; i < c && e[i] > 0 && why.empty(); ++i) {
    const int32_t a = ct.pos_of(e[i]);
    if (a == 0) continue;
    for (int32_t j = 0; j < c && why.empty(); ++j) {
      const int32_t b = ct.pos_of(e[j]);
      if (b >= 1 && b < a && ct.mf(a, b) != ct.mf(a - 1, b))
        why = "the test of " + ct.name(a) + " is not calculated: move " + ct.name(b) +
              " to before " + ct.name(a) + " in the fitted model to obtain it";
    }
    for (int32_t i2 = a + 1; i2 <= ct.n && why.empty(); ++i2) {
      bool in_group = false;
      for (int32_t j = 0; j < c; ++j) in_group = in_group || ct.pos_of(e[j]) == i2;
      if (!in_group && ct.mf(i2, a) != ct.mf(a, a))
        why = "the test of " + ct.name(a) + " is not calculated: move " + ct.name(i2) +
              " to follow " + ct.name(a) + " in the fitted model to obtain it";
    }
  }
  return why;
}

// Entries that name no handled term, and groups that would change a term's
// numerator df, are reported; such a group is dropped (its first entry 0).
void check_groups(ConditionalTests& ct, int32_t* ownlst, std::vector<std::string>& warnings) {
  const WaldTerms& terms = ct.terms;
  for (std::size_t g = 0; g < ct.groups.size(); ++g) {
    int32_t* e = ownlst + ct.groups[g].at + 1;
    const int32_t c = ct.groups[g].c;
    if (e[0] == 0) continue;
    for (int32_t i = 0; i < c; ++i)
      if (ct.pos_of(e[i]) == 0) {
        const int32_t f = std::abs(e[i]);
        const std::string nm = f >= 1 && f <= terms.nfact && terms.facnam != nullptr
                                   ? wald_factor_name_(terms, f)
                                   : std::to_string(f);
        warnings.push_back("F-test group " + std::to_string(g + 1) + ": " + nm +
                           " is not a fixed term of the dense part of the model; it is ignored.");
      }
    const std::string why = group_conflict(ct, e, c);
    if (!why.empty()) {
      e[0] = 0;
      warnings.push_back("F-test group " + std::to_string(g + 1) + " would change the numerator df of a term; " +
                         why + ". The usual conditional tests are given instead.");
    }
  }
}

// Marginality codes: a term contained in a term fitted after it ranks
// lower; the codes are shifted to start at 1, Lmax the highest.
void marginality_codes(ConditionalTests& ct) {
  const int32_t n = ct.n;
  std::vector<int32_t>& code = ct.code;
  const std::vector<uint64_t>& mask = ct.mask;
  code.assign(static_cast<std::size_t>(n) + 1, 0);
  for (int32_t p = 2; p <= n; ++p) {
    if (!ct.positive(p)) continue;
    for (int32_t j = 1; j < p; ++j) {
      if (mask[ct.z(j)] == mask[ct.z(p)])
        code[ct.z(p)] = code[ct.z(j)];
      else if (contains(mask[ct.z(j)], mask[ct.z(p)]))
        code[ct.z(p)] = std::min(code[ct.z(p)], code[ct.z(j)] - 1);
    }
  }
  int32_t lo = 0;
  for (int32_t p = 1; p <= n; ++p) lo = std::min(lo, code[ct.z(p)]);
  for (int32_t p = 1; p <= n; ++p) code[ct.z(p)] += 1 - lo;
  ct.Lmax = 1 - lo;
}

// The user's groups still enabled, tested together with codes 15, 16, ...:
// the group's own terms tested, the other terms it names left in, every
// other term absorbed.
void group_tests(ConditionalTests& ct, const int32_t* ownlst) {
  const int32_t n = ct.n;
  std::vector<int32_t>& pat = ct.pat;
  int32_t gcode = 15;
  for (std::size_t g = 0; g < ct.groups.size(); ++g) {
    const int32_t* e = ownlst + ct.groups[g].at + 1;
    const int32_t c = ct.groups[g].c;
    if (e[0] == 0) continue;
    std::fill(pat.begin(), pat.end(), 0);
    ct.restart();
    std::vector<int32_t> tested;
    for (int32_t i = 0; i < c; ++i)
      for (int32_t p = 1; p <= n; ++p) {
        if (e[i] > 0 && e[i] == ct.terms.neword[p - 1] && ct.code[ct.z(p)] <= ct.Lmax) {
          pat[ct.z(p)] = -1;
          ct.code[ct.z(p)] = gcode;
          tested.push_back(p);
        } else if (std::abs(e[i]) == ct.terms.neword[p - 1] && pat[ct.z(p)] == 0) {
          pat[ct.z(p)] = 1;
        }
      }
    for (int32_t p = 1; p <= n; ++p) {
      if (ct.noeff[p - 1] <= 0)
        pat[ct.z(p)] = -2;
      else if (pat[ct.z(p)] == 0)
        ct.absorb(p);
    }
    for (int32_t t : tested) ct.test(t);
    ++gcode;
  }
}

// The test of term t at level L: the block is started again when a term
// absorbed earlier does not contain t; earlier terms that contain t, or
// whose adjusted rank changes with t, are absorbed (the latter marks t's
// code negative).
void level_test(ConditionalTests& ct, int32_t t, int32_t L) {
  const int32_t n = ct.n;
  std::vector<int32_t>& pat = ct.pat;
  std::vector<int32_t>& code = ct.code;
  const uint64_t mt = ct.mask[ct.z(t)];
  bool back = false;
  for (int32_t u = 1; u <= n; ++u)
    if (pat[ct.z(u)] == 0 && !contains(ct.mask[ct.z(u)], mt)) back = true;
  if (back) {
    ct.restart();
    for (int32_t u = 1; u < t; ++u)
      if (pat[ct.z(u)] == 0) pat[ct.z(u)] = -1;
  }
  for (int32_t u = 1; u < t; ++u) {
    const int32_t pu = pat[ct.z(u)];
    const uint64_t mu = ct.mask[ct.z(u)];
    if (std::abs(code[ct.z(u)]) > L && pu != 0 && mu != mt && contains(mu, mt)) {
      ct.absorb(u);
      pat[ct.z(u)] = 0;
    } else if (pu != 0 && pu != -2 && ct.mf(t, u) != ct.mf(t - 1, u)) {
      ct.absorb(u);
      pat[ct.z(u)] = 0;
      code[ct.z(t)] = -std::abs(code[ct.z(t)]);
    }
  }
  ct.test(t);
  pat[ct.z(t)] = -1;
}

// Level tests, from the highest code down.
void level_tests(ConditionalTests& ct) {
  const int32_t n = ct.n;
  std::vector<int32_t>& pat = ct.pat;
  std::fill(pat.begin(), pat.end(), 1);
  for (int32_t L = ct.Lmax; L >= 1; --L) {
    ct.restart();
    for (int32_t p = 1; p <= n; ++p)
      if (pat[ct.z(p)] == 0) pat[ct.z(p)] = 1;
    for (int32_t t = 1; t <= n; ++t) {
      if (ct.noeff[t - 1] <= 0) {
        pat[ct.z(t)] = -2;
        for (int32_t r = 1; r <= n; ++r) ct.row(r)[t - 1] = -2;
        continue;
      }
      if (ct.code[ct.z(t)] != L) continue;
      level_test(ct, t, L);
    }
    bool lower = false;
    for (int32_t p = 1; p <= n; ++p) lower = lower || ct.code[ct.z(p)] < L;
    if (!lower) break;
  }
}

}  // namespace

std::string wald_factor_name_(const WaldTerms& t, int32_t f) {
  if (t.facnam == nullptr || f < 1 || f > t.nfact) return "";
  std::string s(t.facnam + int64_t(f - 1) * t.facwidth, static_cast<std::size_t>(t.facwidth));
  s = s.c_str();  // names may be NUL-padded
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Conditional Wald F tests of the handled dense fixed terms.
// Reads: noeff, the terms' words, names and sizes, the adjusted ranks in
// marker (s x s), the dense block C, the user's groups in ownlst.
// Writes: fvaldf (the tests, dpmv where none), marker (the test patterns),
// aovkcode (each term's code), the first entry of a dropped group, nhandled
// and the warnings.
// Faults: none; groups that cannot be honoured are reported in warnings.
void k7vfcon_(const int32_t* noeff, const int32_t& neqdf, const int32_t& neqd,
              const WaldTerms& terms, int32_t* marker, const int32_t& s, const int64_t& lssp,
              const double& dpmv, double* fvaldf, int32_t* aovkcode, const int32_t& fown,
              int32_t* ownlst, const double* C, int32_t& nhandled,
              std::vector<std::string>& warnings) {
  nhandled = 0;
  if (terms.nfactp < 1 || s < 1) return;
  ConditionalTests ct{terms, noeff, neqdf, neqd, s, lssp, C, fvaldf};
  handled_positions(ct);
  const int32_t n = ct.n;
  if (n < 1) return;
  nhandled = n;
  // The adjusted ranks, read before the block takes the test patterns.
  ct.Mf.assign(marker, marker + int64_t(s) * s);

  Identities ids;
  ct.mask.assign(static_cast<std::size_t>(n) + 1, 0);
  for (int32_t p = 1; p <= n; ++p) ct.mask[ct.z(p)] = term_mask(terms, terms.neword[p - 1], ids);
  for (int32_t p = 1; p <= n; ++p) fvaldf[p - 1] = dpmv;  // no test yet
  read_groups(ct, fown, ownlst);
  check_groups(ct, ownlst, warnings);
  marginality_codes(ct);

  ct.W.assign(static_cast<std::size_t>(lssp + neqd), 0.0);
  ct.pat.assign(static_cast<std::size_t>(n) + 1, 0);
  ct.rows.assign(static_cast<std::size_t>(int64_t(s) * s), 0);
  group_tests(ct, ownlst);
  level_tests(ct);

  // The patterns over the marker block, and the codes.
  for (int64_t k = 0; k < int64_t(s) * s; ++k) marker[k] = std::abs(ct.rows[static_cast<std::size_t>(k)]);
  for (int32_t p = 1; p <= n; ++p) {
    const int32_t c = ct.code[ct.z(p)];
    aovkcode[p - 1] = c <= 0 ? 32 - c : c;
  }
}
