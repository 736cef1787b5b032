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
      if (!ids.add(mask, t.inter[4 * (cur - 1) + 2] + 1)) return mask;
    } else if (nl == 0) {
      const int32_t w1 = t.inter[4 * (cur - 1)], w2 = t.inter[4 * (cur - 1) + 1];
      if (w2 <= 0) {
        mask = 0;
      } else {
        stack.push_back(w2);
        if (w1 <= 0) {
          if (w1 == -8) {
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

}  // namespace

std::string wald_factor_name_(const WaldTerms& t, int32_t f) {
  if (t.facnam == nullptr || f < 1 || f > t.nfact) return "";
  std::string s(t.facnam + int64_t(f - 1) * t.facwidth, static_cast<std::size_t>(t.facwidth));
  s = s.c_str();  // names may be NUL-padded
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

void k7vfcon_(const int32_t* noeff, const int32_t& neqdf, const int32_t& neqd,
              const WaldTerms& terms, int32_t* marker, const int32_t& s, const int64_t& lssp,
              const double& dpmv, double* fvaldf, int32_t* aovkcode, const int32_t& fown,
              int32_t* ownlst, const double* C, int32_t& nhandled,
              std::vector<std::string>& warnings) {
  nhandled = 0;
  const int32_t nfactp = terms.nfactp;
  if (nfactp < 1 || s < 1) return;
  auto name = [&](int32_t p) { return wald_factor_name_(terms, terms.neword[p - 1]); };

  // Handled positions and their first equations.
  std::vector<int32_t> first(static_cast<std::size_t>(nfactp) + 1, 0);
  int32_t n = 0;
  {
    int64_t count = 1;
    for (int32_t p = 1; p <= nfactp; ++p) {
      const int32_t f = terms.neword[p - 1];
      first[static_cast<std::size_t>(p)] = static_cast<int32_t>(count + 1);
      const bool skip = noeff[p - 1] == 0 && f >= 1 && f <= terms.nfact && terms.inter[4 * (f - 1)] == -12;
      if (!skip) count += terms.nlfact[p - 1];
      if (noeff[p - 1] > 0 && count <= neqdf) n = p;
    }
  }
  n = std::min(n, s);
  if (n < 1) return;
  nhandled = n;
  auto eqs = [&](int32_t p) { return terms.nlfact[p - 1]; };
  auto fits = [&](int32_t p) { return first[static_cast<std::size_t>(p)] + eqs(p) - 1 <= neqd; };

  // The adjusted ranks, read before the block takes the test patterns.
  std::vector<int32_t> Mf(marker, marker + int64_t(s) * s);
  auto mf = [&](int32_t a, int32_t b) {
    if (a < 1 || b < 1 || a > s || b > s) return 0;
    return Mf[static_cast<std::size_t>(int64_t(a - 1) * s + (b - 1))];
  };

  // 1. Masks.
  Identities ids;
  std::vector<uint64_t> mask(static_cast<std::size_t>(n) + 1, 0);
  for (int32_t p = 1; p <= n; ++p) mask[static_cast<std::size_t>(p)] = term_mask(terms, terms.neword[p - 1], ids);
  auto positive = [&](int32_t p) {
    const uint64_t m = mask[static_cast<std::size_t>(p)];
    return m != 0 && !(m >> 63);
  };

  // 2. No test yet.
  for (int32_t p = 1; p <= n; ++p) fvaldf[p - 1] = dpmv;

  // 4. The user's groups: entries that name no handled term, and groups
  //    that would change a term's numerator df, are reported and dropped.
  struct Group {
    int64_t at;  // position of its count in ownlst (0-based)
    int32_t c;
  };
  std::vector<Group> groups;
  if (fown >= 1 && ownlst != nullptr) {
    // Element 1 is the used length; `fown` bounds it by the vector's length.
    const int64_t used = std::min<int64_t>(ownlst[0], fown);
    int64_t at = 1;
    while (at < used) {
      const int32_t c = ownlst[at];
      if (c < 1 || at + c > used - 1) break;
      groups.push_back({at, c});
      at += c + 1;
    }
  }
  auto pos_of = [&](int32_t f) {
    for (int32_t p = 1; p <= n; ++p)
      if (terms.neword[p - 1] == std::abs(f)) return p;
    return 0;
  };
  for (std::size_t g = 0; g < groups.size(); ++g) {
    int32_t* e = ownlst + groups[g].at + 1;
    const int32_t c = groups[g].c;
    if (e[0] == 0) continue;
    std::string why;
    for (int32_t i = 0; i < c; ++i)
      if (pos_of(e[i]) == 0) {
        const int32_t f = std::abs(e[i]);
        const std::string nm = f >= 1 && f <= terms.nfact && terms.facnam != nullptr
                                   ? wald_factor_name_(terms, f)
                                   : std::to_string(f);
        warnings.push_back("F-test group " + std::to_string(g + 1) + ": " + nm +
                           " is not a fixed term of the dense part of the model; it is ignored.");
      }
    for (int32_t i = 0; i < c && e[i] > 0 && why.empty(); ++i) {
      const int32_t a = pos_of(e[i]);
      if (a == 0) continue;
      for (int32_t j = 0; j < c && why.empty(); ++j) {
        const int32_t b = pos_of(e[j]);
        if (b >= 1 && b < a && mf(a, b) != mf(a - 1, b))
          why = "the test of " + name(a) + " is not calculated: move " + name(b) + " to before " +
                name(a) + " in the fitted model to obtain it";
      }
      for (int32_t i2 = a + 1; i2 <= n && why.empty(); ++i2) {
        bool in_group = false;
        for (int32_t j = 0; j < c; ++j) in_group = in_group || pos_of(e[j]) == i2;
        if (!in_group && mf(i2, a) != mf(a, a))
          why = "the test of " + name(a) + " is not calculated: move " + name(i2) + " to follow " +
                name(a) + " in the fitted model to obtain it";
      }
    }
    if (!why.empty()) {
      e[0] = 0;
      warnings.push_back("F-test group " + std::to_string(g + 1) + " would change the numerator df of a term; " +
                         why + ". The usual conditional tests are given instead.");
    }
  }

  // 5. Marginality codes: a term contained in a term fitted after it ranks
  //    lower.
  std::vector<int32_t> code(static_cast<std::size_t>(n) + 1, 0);
  for (int32_t p = 2; p <= n; ++p) {
    if (!positive(p)) continue;
    for (int32_t j = 1; j < p; ++j) {
      if (mask[static_cast<std::size_t>(j)] == mask[static_cast<std::size_t>(p)])
        code[static_cast<std::size_t>(p)] = code[static_cast<std::size_t>(j)];
      else if (contains(mask[static_cast<std::size_t>(j)], mask[static_cast<std::size_t>(p)]))
        code[static_cast<std::size_t>(p)] = std::min(code[static_cast<std::size_t>(p)], code[static_cast<std::size_t>(j)] - 1);
    }
  }
  int32_t lo = 0;
  for (int32_t p = 1; p <= n; ++p) lo = std::min(lo, code[static_cast<std::size_t>(p)]);
  for (int32_t p = 1; p <= n; ++p) code[static_cast<std::size_t>(p)] += 1 - lo;
  const int32_t Lmax = 1 - lo;

  // Working copy of the dense block, the pattern of the current test and
  // the pattern rows of the tests made.
  std::vector<double> W(static_cast<std::size_t>(lssp + neqd), 0.0);
  auto restart = [&] { std::copy(C, C + lssp, W.begin()); };
  auto absorb = [&](int32_t p) {
    if (eqs(p) > 0 && fits(p))
      k7vkdr_(W.data(), lssp, neqd, first[static_cast<std::size_t>(p)], first[static_cast<std::size_t>(p)] + eqs(p) - 1);
  };
  std::vector<int32_t> pat(static_cast<std::size_t>(n) + 1, 0), rows(static_cast<std::size_t>(int64_t(s) * s), 0);
  auto row = [&](int32_t t) { return rows.data() + int64_t(t - 1) * s; };
  auto test = [&](int32_t t) {
    fvaldf[t - 1] = fits(t) ? aotss_(W.data(), first[static_cast<std::size_t>(t)], eqs(t), noeff[t - 1], nullptr, nullptr) : 0.0;
    for (int32_t u = 1; u <= n; ++u) row(t)[u - 1] = pat[static_cast<std::size_t>(u)];
    for (int32_t u = n + 1; u <= s; ++u) row(t)[u - 1] = 1;  // not handled: left in the model
    row(t)[t - 1] = 3;
  };

  // 6. The user's groups still enabled, codes 15, 16, ...
  int32_t gcode = 15;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const int32_t* e = ownlst + groups[g].at + 1;
    const int32_t c = groups[g].c;
    if (e[0] == 0) continue;
    std::fill(pat.begin(), pat.end(), 0);
    restart();
    std::vector<int32_t> tested;
    for (int32_t i = 0; i < c; ++i)
      for (int32_t p = 1; p <= n; ++p) {
        if (e[i] > 0 && e[i] == terms.neword[p - 1] && code[static_cast<std::size_t>(p)] <= Lmax) {
          pat[static_cast<std::size_t>(p)] = -1;
          code[static_cast<std::size_t>(p)] = gcode;
          tested.push_back(p);
        } else if (std::abs(e[i]) == terms.neword[p - 1] && pat[static_cast<std::size_t>(p)] == 0) {
          pat[static_cast<std::size_t>(p)] = 1;
        }
      }
    for (int32_t p = 1; p <= n; ++p) {
      if (noeff[p - 1] <= 0)
        pat[static_cast<std::size_t>(p)] = -2;
      else if (pat[static_cast<std::size_t>(p)] == 0)
        absorb(p);
    }
    for (int32_t t : tested) test(t);
    ++gcode;
  }

  // 7. Level tests, from the highest code down.
  std::fill(pat.begin(), pat.end(), 1);
  for (int32_t L = Lmax; L >= 1; --L) {
    restart();
    for (int32_t p = 1; p <= n; ++p)
      if (pat[static_cast<std::size_t>(p)] == 0) pat[static_cast<std::size_t>(p)] = 1;
    for (int32_t t = 1; t <= n; ++t) {
      if (noeff[t - 1] <= 0) {
        pat[static_cast<std::size_t>(t)] = -2;
        for (int32_t r = 1; r <= n; ++r) row(r)[t - 1] = -2;
        continue;
      }
      if (code[static_cast<std::size_t>(t)] != L) continue;
      const uint64_t mt = mask[static_cast<std::size_t>(t)];
      bool back = false;
      for (int32_t u = 1; u <= n; ++u)
        if (pat[static_cast<std::size_t>(u)] == 0 && !contains(mask[static_cast<std::size_t>(u)], mt)) back = true;
      if (back) {
        restart();
        for (int32_t u = 1; u < t; ++u)
          if (pat[static_cast<std::size_t>(u)] == 0) pat[static_cast<std::size_t>(u)] = -1;
      }
      for (int32_t u = 1; u < t; ++u) {
        const int32_t pu = pat[static_cast<std::size_t>(u)];
        const uint64_t mu = mask[static_cast<std::size_t>(u)];
        if (std::abs(code[static_cast<std::size_t>(u)]) > L && pu != 0 && mu != mt && contains(mu, mt)) {
          absorb(u);
          pat[static_cast<std::size_t>(u)] = 0;
        } else if (pu != 0 && pu != -2 && mf(t, u) != mf(t - 1, u)) {
          absorb(u);
          pat[static_cast<std::size_t>(u)] = 0;
          code[static_cast<std::size_t>(t)] = -std::abs(code[static_cast<std::size_t>(t)]);
        }
      }
      test(t);
      pat[static_cast<std::size_t>(t)] = -1;
    }
    bool lower = false;
    for (int32_t p = 1; p <= n; ++p) lower = lower || code[static_cast<std::size_t>(p)] < L;
    if (!lower) break;
  }

  // 8. The patterns over the marker block; 9. the codes.
  for (int64_t k = 0; k < int64_t(s) * s; ++k) marker[k] = std::abs(rows[static_cast<std::size_t>(k)]);
  for (int32_t p = 1; p <= n; ++p) {
    const int32_t c = code[static_cast<std::size_t>(p)];
    aovkcode[p - 1] = c <= 0 ? 32 - c : c;
  }
}
