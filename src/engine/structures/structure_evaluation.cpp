// The structure evaluation: once per iteration every variance structure is
// formed from the current parameters onto the work stack (downward from ktop),
// with its inverse, log-determinant and derivatives, and recorded in the matrix
// locators strucm and lbri.  This file holds the frame common to every class:
// entry, known-matrix log-determinants, constraint codes, repeats, demotions,
// parameter layouts (own scale, heterogeneous variances), the class dispatch
// and the tail of the wrapped layouts.
#include <algorithm>
#include <cmath>
#include <string>

#include "services/message_queue.h"
#include "services/output_units.h"
#include "structures/evaluation_detail.h"
#include "structures/structures.h"

namespace {

using structures_detail::StructureContext;

enum class Outcome { Done, Fault, Demoted };

// Classes that some structure family of the model may use but that this build
// does not form yet.
int32_t class_not_available(int32_t i, int32_t cls, int32_t& ifault) {
  unbuilt_structure().structure = i;
  unbuilt_structure().cls = cls;
  structures_detail::queue(
      " K7VVSF Variance structure class " + std::to_string(cls) + " is not available", 3);
  return k7vflt_(ifault, 1000 + cls);
}

// Rewrites a structure that its class cannot form at this order (slot 2 and 3,
// and for an emptied autoregressive structure slots 4 to 6).  Returns true when
// the structure was rewritten.  An AR(1) of order 1 keeps no correlation: its
// correlation is fixed, and a scale or variance that came with it becomes the
// scaled identity's own parameter.
bool demote(int32_t* row, int32_t cls, int64_t m, int32_t proper, int32_t* rgmstr) {
  auto word = [row](Word w) -> int32_t& { return ::word(row, w); };
  auto to_ar1 = [&] {
    word(Word::Params) = 1;
    word(Word::Class) = code(Class::Autoregressive);
    return true;
  };
  switch (cls) {
    case ::code(Class::Autoregressive):
      if (proper == 1 && m == 1) {
        if (word(Word::First) >= 1) rgmstr[word(Word::First) - 1] = code(Con::Fixed);
        word(Word::Class) = code(Class::Identity);
        word(Word::Params) -= 1;
        if (word(Word::Params) <= 0) {
          word(Word::Params) = word(Word::First) = word(Word::Proper) = word(Word::Form) = 0;
        } else {
          word(Word::First) += 1;
          word(Word::Scale) = 0;
        }
        return true;
      }
      if ((proper == 2 && m < 3) || (proper == 3 && m < 4)) return to_ar1();
      if (proper < 1 || proper > 3) return to_ar1();
      return false;
    case ::code(Class::MovingAverage):
      if ((proper == 2 && m < 3) || proper < 1 || proper > 2) return to_ar1();
      return false;
    case ::code(Class::Arma):
      if (m < 3 || proper != 2) return to_ar1();
      return false;
    case ::code(Class::FactorAnalytic):
    case ::code(Class::Ldl):
    case ::code(Class::Antedependence):
    case ::code(Class::FactorAnalytic2):
    case ::code(Class::Xfa):
      if (m == 1) {
        word(Word::Class) = code(Class::Identity);
        word(Word::Params) = 1;
        return true;
      }
      return false;
    case ::code(Class::SymmetricAr):
      if (m == 1 && proper != 1 && proper != 2) {
        word(Word::Class) = code(Class::Identity);
        return true;
      }
      if ((proper == 1 && m < 3) || (proper == 2 && m < 4)) return to_ar1();
      return false;
    default:
      return false;
  }
}

}  // namespace

SpatialNotPositive& spatial_not_positive() {
  static SpatialNotPositive state;
  return state;
}

UnbuiltStructure& unbuilt_structure() {
  static UnbuiltStructure state;
  return state;
}

FailedStructure& failed_structure() {
  static FailedStructure state;
  return state;
}

namespace structures_detail {

int32_t plan_layout(StructureContext& s, Layout& layout, int32_t& proper) {
  const int64_t m = s.m;
  layout = Layout::Plain;
  proper = s.n2;
  if (s.p0 < 1) return 0;
  const int32_t cls = s.word(Word::Class);
  if (s.word(Word::Scale) >= 1 && cls != Class::Own) {
    if (s.word(Word::Scale) > s.ngamma || s.n2 < 1) return k7vflt_(*s.ifault, 1000 + cls);
    layout = Layout::OwnScale;
    proper = s.n2 - 1;
  } else if (cls >= Class::Autoregressive && cls <= Class::Spatial && s.n2 > m) {
    const int64_t n2 = s.n2;
    if (cls == Class::Correlation) {
      const bool plain_form = n2 == 1 || n2 == m - 1 || n2 == m * (m - 1) / 2;
      const bool het_form = n2 == m + 1 || n2 == 2 * m - 1 || n2 == m * (m + 1) / 2;
      if (plain_form) return 0;
      if (!het_form) {
        s.word(Word::Proper) = s.n2;
        return k7vflt_(*s.ifault, 1005);
      }
    }
    layout = Layout::Heterogeneous;
    proper = static_cast<int32_t>(n2 - m);
  }
  return 0;
}

namespace {
// A variance below the floor is raised to it and marked positive.
double floored(StructureContext& s, int64_t q) {
  double& v = s.gamma(q);
  if (v < kVarianceFloor) {
    v = kVarianceFloor;
    s.rgmstr[q - 1] = code(Con::Positive);
  }
  return v;
}
}  // namespace

int32_t push_layout(StructureContext& s, Layout layout, double& scale) {
  s.aux_m = s.aux_i = 0;
  scale = 1.0;
  int64_t& ktop = *s.ktop;
  double* x = s.x;
  const int64_t m = s.m, t = ktop;
  if (layout == Layout::OwnScale) {
    scale = floored(s, s.p0 + s.n2 - 1);
    if (t - 2 < 1) return k7vflt_(*s.ifault, 6);
    x[t - 1] = scale;
    x[t - 2] = 1.0 / scale;
    ktop = t - 2;
    s.aux_m = -t;
    s.aux_i = -(t - 1);
  } else if (layout == Layout::Heterogeneous) {
    if (t - 2 * m < 1) return k7vflt_(*s.ifault, 6);
    for (int64_t k = 1; k <= m; ++k) {
      const double v = floored(s, s.p0 + s.n2 - m + k - 1);
      x[t - m + k - 1] = std::sqrt(v);
      x[t - 2 * m + k - 1] = 1.0 / std::sqrt(v);
    }
    ktop = t - 2 * m;
    s.aux_m = locator::het_aux(t - m + 1);
    s.aux_i = locator::het_aux(t - 2 * m + 1);
  }
  return 0;
}

void wrap_tail(StructureContext& s, Layout layout, double scale) {
  const int64_t m = s.m;
  if (layout == Layout::OwnScale) {
    const int64_t q = s.word(Word::Scale);
    std::copy(s.strucm, s.strucm + 6, s.lbri_row(q));
    s.ptrace[q - 1] = static_cast<double>(m) / scale;
    *s.sdet += static_cast<double>(m) * std::log(std::fabs(scale));
  } else if (layout == Layout::Heterogeneous) {
    for (int64_t q = s.p0 + s.word(Word::Proper); q <= s.p0 + s.n2 - 1; ++q) {
      std::copy(s.strucm, s.strucm + 6, s.lbri_row(q));
      s.ptrace[q - 1] = 1.0 / s.gamma(q);
      *s.sdet += std::log(std::fabs(s.gamma(q)));
    }
  }
}

}  // namespace structures_detail

namespace {

using structures_detail::Layout;
using structures_detail::plan_layout;
using structures_detail::push_layout;
using structures_detail::wrap_tail;

struct Args {
  int32_t* struc;
  int32_t lstruc;
  StructureContext base;  // fields shared by every structure
  int64_t* strucm;
  double* sdet;
};

Outcome evaluate(Args& a, int32_t i) {
  StructureContext s = a.base;
  int32_t& ifault = *s.ifault;
  s.row = a.struc + static_cast<int64_t>(a.lstruc) * (i - 1);
  s.strucm = a.strucm + 6 * static_cast<int64_t>(i - 1);
  s.sdet = a.sdet + (i - 1);
  s.index = i;
  *s.sdet = 0.0;
  const int32_t cls = s.word(Word::Class);
  const int32_t fault = 1000 + cls;

  s.word(Word::Zeroed) = 0;
  if (s.word(Word::Half) != kHalfOrder) s.word(Word::Half) = 1;
  s.m = s.word(Word::Order) / s.word(Word::Half);
  if (s.m < 1) return k7vflt_(ifault, fault), Outcome::Fault;

  s.p0 = s.word(Word::First);
  s.n2 = s.word(Word::Params);
  s.cls = cls;
  if (s.p0 < 1) {
    s.p0 = 0;
    if (cls >= Class::Autoregressive) s.cls = 0;
  } else if (s.p0 > s.ngamma || s.n2 < 0 || s.p0 + s.n2 - 1 > s.ngamma) {
    return k7vflt_(ifault, fault), Outcome::Fault;
  }

  Layout layout;
  int32_t proper;
  if (plan_layout(s, layout, proper)) return Outcome::Fault;
  if (demote(s.row, s.cls, s.m, proper, s.rgmstr)) return Outcome::Demoted;
  if (s.p0 >= 1) s.word(Word::Proper) = proper;
  double scale = 1.0;
  if (push_layout(s, layout, scale)) return Outcome::Fault;

  // Class dispatch.
  int32_t r;
  if (s.cls <= Class::Identity)
    r = structures_detail::eval_identity_known(s);
  else if (s.cls == Class::Diagonal)
    r = structures_detail::eval_diagonal(s);
  else if (s.cls == Class::Unstructured)
    r = structures_detail::eval_unstructured(s);
  else if (s.cls == Class::Own)
    r = structures_detail::eval_own(s);
  else if (s.cls == Class::Spatial)
    r = structures_detail::eval_spatial(s);
  else if (s.cls == Class::FactorAnalytic || s.cls == Class::FactorAnalytic2)
    r = structures_detail::eval_fa(s);
  else if (s.cls == Class::Xfa)
    r = structures_detail::eval_xfa(s);
  else if (s.cls == Class::Autoregressive || s.cls == Class::MovingAverage ||
           s.cls == Class::Arma || s.cls == Class::SymmetricAr)
    r = structures_detail::eval_time_series(s);
  else if (s.cls == Class::Correlation)
    r = structures_detail::eval_correlation(s);
  else if (s.cls == Class::Ldl)
    r = structures_detail::eval_ldl(s);
  else if (s.cls == Class::Antedependence)
    r = structures_detail::eval_antedependence(s);
  else
    r = class_not_available(i, s.cls, ifault);  // class 4 and above 15: no such structure
  if (r != 0) return Outcome::Fault;

  wrap_tail(s, layout, scale);
  return Outcome::Done;
}

}  // namespace

void k7vvsf_(const int32_t& nstruc, int32_t* struc, const int32_t& lstruc, double* gammas,
             const double* pgamma, const int32_t& ngamma, double* x, int32_t* ix,
             int64_t& ktop, int64_t* lbri, int64_t* strucm, const int32_t& nainv,
             const int32_t* lcainv, double* kdet, double* ainv, const int32_t* llainv,
             int32_t* rgmstr, int32_t* tgamma, int32_t* gequal, double* sdet, double* ptrace,
             int64_t* pattab, const int32_t& necode, const int32_t& aiopt9,
             const double& optvec9, const int64_t& aiopt8, const double* patvals,
             const int32_t& ntrt, double* scratch, double* lowbound, const int32_t& nresid,
             const int32_t& nsect, const int32_t& aiopt38, const int32_t& aiopt55,
             const double& optvec7, const double& optvec18, int32_t& nrotate,
             int32_t& reorder, const int32_t& nit, const double& dpmv, const bool& debug,
             const bool& extra, int32_t& nusrepair, int32_t& ifault, const int32_t& unit) {
  // Read by structure classes that come with their own families.
  (void)scratch; (void)extra;

  ifault = 0;
  unbuilt_structure().reset();
  failed_structure().reset();
  spatial_not_positive().reset();
  nrotate = 0;
  reorder = 0;
  nusrepair = 0;
  std::fill(lbri, lbri + 6 * static_cast<int64_t>(std::max(ngamma, 0)), int64_t{0});
  std::fill(ptrace, ptrace + std::max(ngamma, 0), 0.0);
  std::fill(sdet, sdet + std::max(nstruc, 0), 0.0);

  if (structures_detail::update_known_logdets(nainv, lcainv, kdet, ainv, llainv, x, ktop, nit,
                                              dpmv, debug, unit, ifault))
    return;

  for (int32_t p = 0; p < ngamma; ++p)
    if (rgmstr[p] > Con::Held) rgmstr[p] %= 10;

  Args a;
  a.struc = struc;
  a.lstruc = lstruc;
  a.strucm = strucm;
  a.sdet = sdet;
  StructureContext& b = a.base;
  b.form_code = (ntrt == 1 && nsect <= 1) ? 2 : 1;
  b.gammas = gammas;
  b.ngamma = ngamma;
  b.rgmstr = rgmstr;
  b.tgamma = tgamma;
  b.x = x;
  b.ktop = &ktop;
  b.lbri = lbri;
  b.ptrace = ptrace;
  b.nainv = nainv;
  b.lcainv = lcainv;
  b.kdet = kdet;
  b.ifault = &ifault;
  b.pgamma = pgamma;
  b.pattab = pattab;
  b.necode = necode;
  b.ntrt = ntrt;
  b.aiopt8 = aiopt8;
  b.aiopt9 = aiopt9;
  b.optvec9 = optvec9;
  b.patvals = patvals;
  b.nusrepair = &nusrepair;
  b.nresid = nresid;
  b.nsect = nsect;
  b.ainv = ainv;
  b.llainv = llainv;
  b.nit = nit;
  b.ix = ix;
  b.lowbound = lowbound;
  b.debug = debug;
  b.unit = unit;
  b.nrotate = &nrotate;
  b.reorder = &reorder;
  b.gequal = gequal;
  // The loading schedule of the extended factor-analytic class rewrites
  // AIOPT(38) and AIOPT(39) in the caller's option vector.
  b.aiopt38 = const_cast<int32_t*>(&aiopt38);
  b.aiopt55 = aiopt55;
  b.optvec18 = optvec18;
  b.ar_bound = optvec7;

  for (int32_t i = 1; i <= nstruc; ++i) {
    int32_t* row = struc + static_cast<int64_t>(lstruc) * (i - 1);
    if (debug) {
      unit_write(unit, " Structure %4d:", i);
      for (int s = 0; s < 16 && s < lstruc; ++s) unit_write(unit, " %d", row[s]);
      unit_write(unit, "\n");
    }
    if (word(row, Word::Repeats) == kRepeats) {  // repeat of an earlier identical structure
      int32_t j = i - 1;
      const int32_t* same = nullptr;
      for (; j >= 1; --j) {
        same = struc + static_cast<int64_t>(lstruc) * (j - 1);
        if (word(same, Word::First) == word(row, Word::First) &&
            word(same, Word::Order) == word(row, Word::Order) &&
            word(same, Word::Class) == word(row, Word::Class))
          break;
      }
      if (j < 1) {
        k7vflt_(ifault, 1000 + word(row, Word::Class));
        return;
      }
      std::copy(strucm + 6 * (j - 1), strucm + 6 * j, strucm + 6 * static_cast<int64_t>(i - 1));
      // Words 5 to 10 (the words the evaluation writes) are shared.
      std::copy(&word(same, Word::Proper), &word(same, Word::Copied) + 1, &word(row, Word::Proper));
      sdet[i - 1] = sdet[j - 1];
      continue;
    }
    // A structure that its class cannot form at its order is rewritten and
    // evaluated again; a rewrite that changes nothing would never end.
    for (int pass = 0;; ++pass) {
      const int32_t before2 = word(row, Word::Params), before3 = word(row, Word::Class);
      const Outcome r = evaluate(a, i);
      if (r == Outcome::Fault) {
        // The structure is left unformed, so a warning code that stopped its
        // evaluation (the Matern correlation's special functions) is an error.
        if (ifault < 0) ifault = -ifault;
        failed_structure().structure = i;
        failed_structure().cls = word(row, Word::Class);
        const int32_t p0 = word(row, Word::First), n2 = word(row, Word::Params);
        if (p0 >= 1 && n2 >= 1 && p0 + n2 - 1 <= ngamma)
          failed_structure().values.assign(gammas + (p0 - 1), gammas + (p0 - 1 + n2));
        return;
      }
      if (r == Outcome::Done) break;
      if ((word(row, Word::Params) == before2 && word(row, Word::Class) == before3) || pass > 4) {
        k7vflt_(ifault, 1000 + before3);
        return;
      }
    }
    if (debug)
      unit_write(unit, " Structure %4d: logdet %.10g, top %lld\n", i, sdet[i - 1],
                 static_cast<long long>(ktop));
  }
}
