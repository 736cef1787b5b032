// Debug listing of the arguments of one call of the iteration body on output
// unit 999: one named item after another, scalars on the line of their name,
// arrays in fixed-width fields on the lines after it.
#include <algorithm>
#include <cstdint>

#include "output_units.h"
#include "services.h"

namespace {

constexpr int kUnit = 999;

void name(const char* n) { unit_write(kUnit, " %s\n", n); }
void scalar(const char* n, int64_t v) { unit_write(kUnit, " %s %lld\n", n, static_cast<long long>(v)); }
void scalar(const char* n, double v) { unit_write(kUnit, " %s %.15g\n", n, v); }

void ints(const int32_t* v, int64_t n) {
  for (int64_t k = 0; k < n; ++k)
    unit_write(kUnit, "%10d%s", v[k], (k % 8 == 7 || k == n - 1) ? "\n" : "");
}
void reals(const double* v, int64_t n) {
  for (int64_t k = 0; k < n; ++k)
    unit_write(kUnit, "%16.8g%s", v[k], (k % 5 == 4 || k == n - 1) ? "\n" : "");
}

}  // namespace

void printargs_(const int32_t& neq, const int32_t& nrow, const int64_t& lyxz, const double* yxz,
                const int32_t* kyxz, const int32_t* keyd, const int32_t* submds,
                const int32_t& submod, const int32_t& nspat, const int32_t& neqdf,
                const int32_t& neqd, const int32_t& nsect, const int32_t* nrsect,
                const int32_t& ntrt, const double& dpmv, const int32_t& necode,
                const int32_t& nainv, const int32_t* lcainv, const double* ainv,
                const int32_t* llainv, const int32_t& nfact, const int32_t* nlfact,
                const int32_t* tyfact, const int32_t& nstruc, const int32_t* struc,
                const int32_t& lstruc, const int32_t& ngamma, const double* gamma,
                const double* pgamma, const int32_t* tgamma, const int32_t* rgmstr,
                const double& stepsz, const double& loglik, const int32_t* gequal,
                const double* gmcon, const int32_t& lgmcon, const int32_t& ngmcon,
                const int32_t* aiopt, const double* optvec, const int32_t& naiopt,
                const int32_t& nidr) {
  scalar("neq", int64_t{neq});
  scalar("nrow", int64_t{nrow});
  scalar("lyxz", lyxz);
  name("yxz");
  reals(yxz, std::min<int64_t>(lyxz, 100));
  name("kyxz");
  ints(kyxz, std::min<int64_t>(lyxz, 100));
  name("keyd");
  ints(keyd, std::min<int64_t>(nrow, 100));
  name("submds");
  ints(submds, nfact);
  scalar("submod", int64_t{submod});
  scalar("nspat", int64_t{nspat});
  scalar("neqdf", int64_t{neqdf});
  scalar("neqd", int64_t{neqd});
  scalar("nsect", int64_t{nsect});
  name("nrsect");
  ints(nrsect, 3 * int64_t(nsect));
  scalar("ntrt", int64_t{ntrt});
  scalar("dpmv", dpmv);
  scalar("necode", int64_t{necode});
  scalar("nainv", int64_t{nainv});
  name("lcainv");
  ints(lcainv, 5 * int64_t(nainv));
  name("ainv");
  for (int32_t i = 1; i <= nainv; ++i) {
    const int32_t* r = &known_word(lcainv, i, KnownWord::Order);
    if (known_word(r, KnownWord::Start) >= 1) {
      scalar("logdet", known_word(r, KnownWord::Start) >= 2
                           ? ainv[known_word(r, KnownWord::Start) - 2]
                           : 0.0);
      reals(ainv + known_word(r, KnownWord::Start) - 1, known_word(r, KnownWord::Order));
    }
    scalar("llainv", int64_t{i});
    name("row base addresses");
    unit_write(kUnit, " lcainv(4,i), lcainv(1,i)+lcainv(4,i)-1 %d %d\n",
               known_word(r, KnownWord::Side),
               known_word(r, KnownWord::Order) + known_word(r, KnownWord::Side) - 1);
    // The column indices that follow have no recorded length here; the row
    // bases alone are listed.  Only a sparse record (type 7, or 17 in the
    // offset form) has a row table in llainv at word 4; for the other types
    // word 4 is a flag or another table, and n values from it can lie beyond
    // llainv.
    if (known_word(r, KnownWord::Side) > 0 &&
        (known_word(r, KnownWord::Type) == Storage::Sparse ||
         known_word(r, KnownWord::Type) == code(Storage::Sparse) + code(Storage::OffsetForm)))
      ints(llainv + known_word(r, KnownWord::Side) - 1, known_word(r, KnownWord::Order));
  }
  scalar("nfact", int64_t{nfact});
  name("nlfact");
  ints(nlfact, nfact);
  name("tyfact");
  ints(tyfact, nfact);
  scalar("nstruc", int64_t{nstruc});
  name("struc");
  ints(struc, int64_t(lstruc) * nstruc);
  scalar("lstruc", int64_t{lstruc});
  scalar("ngamma", int64_t{ngamma});
  name("gamma");
  reals(gamma, ngamma);
  name("pgamma");
  reals(pgamma, ngamma);
  name("tgamma");
  ints(tgamma, ngamma);
  name("rgmstr");
  ints(rgmstr, ngamma);
  scalar("stepsz", stepsz);
  scalar("loglik", loglik);
  name("gequal");
  ints(gequal, ngamma);
  name("gmcon");
  reals(gmcon, lgmcon);
  unit_write(kUnit, " lgmcon %d ngmcon %d\n", lgmcon, ngmcon);
  name("aiopt");
  ints(aiopt, naiopt);
  name("optvec");
  reals(optvec, naiopt);
  scalar("naiopt", int64_t{naiopt});
  scalar("nidr", int64_t{nidr});
}
