// The workspace of a fit: allocation of x, the record buffer and the side
// vectors, the tables copied into the front of x.
#include <algorithm>
#include <cstring>

#include "boundary/boundary.h"
#include "setup/setup.h"
#include "setup/workspace_advice.h"
#include "setup/workspace_layout.h"

namespace tamzel_r {

namespace {

void fail_if(const std::string& msg) {
  if (!msg.empty()) throw RInputError(msg);
}

// Copies a level table into x from word kyxz and points word 2 of the term
// record at it.
void place_table(WORK& tmp, int* term, const std::vector<int>& values) {
  const int n = term_word(term, TermWord::Fourth);
  if (n < 0 || static_cast<std::size_t>(n) > values.size())
    throw RInputError("A level table of the model frame is shorter than its term record says");
  if (static_cast<std::uint64_t>(tmp.kyxz) + static_cast<std::uint64_t>(n) > tmp.lenx)
    throw RInputError(with_advice("Insufficient workspace for the level tables; set workspace option",
                                  tmp.lenx, 4 * (static_cast<std::int64_t>(tmp.kyxz) + n),
                                  text("the tables alone take %lld words",
                                       static_cast<long long>(tmp.kyxz) + n)));
  for (int k = 0; k < n; ++k) tmp.x[static_cast<std::size_t>(tmp.kyxz + k)] = values[static_cast<std::size_t>(k)];
  term_word(term, TermWord::Second) = tmp.kyxz;
  tmp.kyxz += n;
}

}  // namespace

void wrkSpace(WORK& tmp, MODEL& inter, VSTRUCT& struc, OPTIONS& control, DATA& rdata) {
  fail_if(workspace_words(control.workspace, tmp.lenx));
  tmp.kdbase = tmp.lenx - 1;
  const bool loud = control.trace != 0 && tmp.lenx > 500000000ULL;
  if (loud) notice("Allocating main workspace...");
  tmp.x.reset(static_cast<std::size_t>(tmp.lenx));
  if (loud) notice("done!\n");
  // Two 32-bit views of the same storage.
  tmp.P_kdta = int32_view(tmp.x.data());
  tmp.P_ldta = tmp.P_kdta + tmp.lenx;

  int maxlev = 0;
  for (int i = 0; i < inter.nfact; ++i) {
    // One work value per level: a factor with more levels than the
    // workspace has words could never be fitted in it.
    if (static_cast<std::uint64_t>(std::max(inter.P_flevel[i], 0)) > tmp.lenx)
      throw RInputError(text("Factor %d (%s) has %d levels (tamInter element 'flev'), more than the "
                             "%llu words of the workspace",
                             i + 1, inter.factor_names[static_cast<std::size_t>(i)].c_str(),
                             inter.P_flevel[i], static_cast<unsigned long long>(tmp.lenx)));
    maxlev = std::max(maxlev, inter.P_flevel[i]);
  }
  tmp.dvec.assign(static_cast<std::size_t>(maxlev) + static_cast<std::size_t>(inter.nfact) +
                      2 * static_cast<std::size_t>(inter.lbin) + 1,
                  0.0);

  // External covariate tables, one after the other from word 0.
  if (tmp.ncspln > 0) {
    if (tmp.kzbkey.size() < static_cast<std::size_t>(_kzbkey) * tmp.ncspln ||
        tmp.P_mbfX.size() < static_cast<std::size_t>(tmp.ncspln))
      throw RInputError("Internal error: external covariate tables are incomplete");
    if (static_cast<std::uint64_t>(tmp.kyxz) > tmp.lenx)
      throw RInputError(with_advice("Insufficient workspace for the external covariate tables; set workspace "
                                    "option",
                                    tmp.lenx, 4 * static_cast<std::int64_t>(tmp.kyxz),
                                    text("the tables alone take %d words", tmp.kyxz)));
    for (int i = 0; i < tmp.ncspln; ++i) {
      const int start = tmp.kzbkey[static_cast<std::size_t>(_kzbkey * i)];
      const int end = i + 1 < tmp.ncspln ? tmp.kzbkey[static_cast<std::size_t>(_kzbkey * (i + 1))] : tmp.kyxz;
      if (start < 0 || end < start || static_cast<std::uint64_t>(end) > tmp.lenx)
        throw RInputError("Internal error: external covariate table out of place");
      std::copy(tmp.P_mbfX[static_cast<std::size_t>(i)], tmp.P_mbfX[static_cast<std::size_t>(i)] + (end - start),
                tmp.x.begin() + start);
    }
  }

  tmp.facnam.clear();
  for (const auto& name : inter.factor_names) {
    std::string padded = name.substr(0, _facwdth);
    padded.resize(_facwdth, ' ');
    tmp.facnam += padded;
  }

  // Per-level tables of the response terms.
  tmp.kplusn.clear();
  tmp.kplusf.clear();
  for (int f : inter.plusnn) {
    if (f == 0) break;
    const int g = term_word(inter.P_inter, f, TermWord::Column);
    for (int k = 0; k < inter.P_flevel[f - 1]; ++k) {
      tmp.kplusf.push_back(f);
      if (inter.P_nlev[f - 1] == 1) {
        tmp.kplusn.push_back(g + 1);
        if (k == inter.ntrt) break;
      } else {
        tmp.kplusn.push_back(k + g + 1);
      }
    }
  }

  tmp.kplusw.assign(static_cast<std::size_t>(inter.nfact), 0);
  tmp.kuni.assign(static_cast<std::size_t>(inter.nfact), 0);
  tmp.mkrdta = tmp.necode = tmp.nbends = tmp.ncol = tmp.ncol2 = tmp.kwt = 0;
  tmp.kwtcol = 1;
  tmp.dvmdlu = tmp.luaov = control.debug != 0 ? 19 : 0;
  tmp.offsetvec.assign(static_cast<std::size_t>(inter.N_yxz), 0.0);
  tmp.lbri.assign(static_cast<std::size_t>(_lbri) * static_cast<std::size_t>(std::max(struc.ngamma, 0)), 0);

  // Csparse: four values per element of the lower triangles of the listed factors.
  if (inter.cfacnum.empty() || inter.cfacnum[0] < 1) {
    tmp.csparse.assign(4, 0.0);
  } else {
    long long n = 0;
    for (int f : inter.cfacnum) {
      if (f < 1 || f > inter.nfact)
        throw RInputError("tamInter element 'CfacNum' holds " + std::to_string(f) +
                          ", which is not a factor number");
      const long long l = inter.P_flevel[f - 1];
      n += l * (l + 1) / 2;
    }
    tmp.csparse.assign(static_cast<std::size_t>(4 * n), 0.0);
  }

  // Level tables of the Subset, Combine and Contr terms.
  struct Kind {
    TermCode code;
    const char* attr;
  };
  for (Kind kind : {Kind{TermCode::Subset, "Subset"}, Kind{TermCode::Combine, "Combine"},
                    Kind{TermCode::Contrast, "Contr"}}) {
    for (int i = 0; i < inter.nfact; ++i) {
      int* term = &term_word(inter.P_inter, i + 1, TermWord::Code);
      if (term_word(term, TermWord::Code) != kind.code) continue;
      // A subset over several columns reads a table at word 0 as no column
      // list: its list never starts there.
      if (kind.code == TermCode::Subset && inter.P_nlev[i] > 1 && tmp.kyxz == 0) tmp.kyxz = 1;
      const int table = term_word(term, TermWord::Second) - 1;
      auto values = kind.code == TermCode::Contrast ? rdata.Contr_vec(table)
                                                    : rdata.Subset_lvls(kind.attr, table);
      place_table(tmp, term, values);
    }
  }

  // The trace grows as the iterations come; one row keeps its width known.
  const int nrow = std::min(std::max(control.maxit, 0), 1);
  const int width = struc.ngamma - struc.nfrstg + 5;
  tmp.trace.assign(static_cast<std::size_t>(nrow),
                   std::vector<double>(static_cast<std::size_t>(std::max(width, 0)), -1e-37));
}

}  // namespace tamzel_r
