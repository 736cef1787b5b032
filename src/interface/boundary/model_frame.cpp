// The model-frame accessor DATA, the global `rdata` and the data hook rstore_.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "boundary/boundary.h"
#include "hooks.h"
#include "records.h"
#include "services/message_queue.h"

namespace tamzel_r {

// Holds one model frame at a time; init replaces the previous contents.
DATA rdata;

namespace {

const std::string kFrame = "model frame";

}  // namespace

void DATA::clear() {
  extent.clear();
  variates.clear();
  lhs.clear();
  mvar_family.clear();
  // The pointers refer into the model frame of the call that is ending.
  D = nullptr;
  P_ibv = P_jbv = nullptr;
  P_points = nullptr;
  lenPoints = 0;
  // These two point into keep_v and rkeep_v, so they are reset along with the vectors emptied
  // below.
  P_keep = P_rkeep = nullptr;
  lenIbv = lenJbv = 0;
  lkeep = 0;
  keep_v.clear();
  rkeep_v.clear();
  offset_targets.clear();
}

// Reads and checks the whole frame before D is set on the last line. A frame refused halfway
// throws with D still null, although some other members are already filled.
void DATA::init(SEXP mf) {
  clear();
  if (TYPEOF(mf) != VECSXP) throw RInputError("The model frame must be a data frame");

  // R may hold row names in a compact form of two integers, which Rf_getAttrib expands to one
  // value per row. That can allocate, hence r_safe; the length read below is then the record
  // count.
  SEXP rn = r_safe([&] { return Rf_getAttrib(mf, R_RowNamesSymbol); });
  if (rn == R_NilValue) throw RInputError(kFrame + ": attribute 'row.names' is missing");
  SEXP nm = need_attr(mf, "names", kFrame);
  const R_xlen_t nrows = Rf_xlength(rn);
  if (nrows > R_xlen_t(2147483647))
    throw RInputError(kFrame + ": more than 2147483647 records are not supported");
  variates = string_values(nm, kFrame + " names");
  if (static_cast<R_xlen_t>(variates.size()) != Rf_xlength(mf))
    throw RInputError(kFrame + ": the names attribute does not match the columns");
  for (std::size_t j = 0; j < variates.size(); ++j) {
    SEXP col = VECTOR_ELT(mf, static_cast<R_xlen_t>(j));
    // record() indexes the columns by record number without a check of its own, so a short column
    // would be read past its end. A two-column matrix is refused as well: with 10 records it has
    // 20 values.
    if (Rf_xlength(col) != nrows) {
      char buf[200];
      std::snprintf(buf, sizeof buf, "Data column %d (%s) has %lld values for %lld records\n",
                    static_cast<int>(j + 1), variates[j].c_str(),
                    static_cast<long long>(Rf_xlength(col)), static_cast<long long>(nrows));
      throw RInputError(buf);
    }
  }
  // The checks further down compare with nrow() and ncol(), so the extent has to be stored before
  // them.
  extent = {static_cast<int>(nrows), static_cast<int>(variates.size())};

  SEXP traits = need_list(need_attr(mf, "traits", kFrame), kFrame + " attribute 'traits'");
  const std::string tw = kFrame + " attribute 'traits'";
  lhs = string_values(need_elem(traits, "lhs", tw.c_str()), tw + " element 'lhs'");
  mvar_family = string_values(need_elem(traits, "family", tw.c_str()), tw + " element 'family'");
  auto mm = string_values(need_elem(traits, "mvar.method", tw.c_str()), tw + " element 'mvar.method'");
  if (mm.empty()) throw RInputError(tw + " element 'mvar.method' has no value");
  mvar_method = mm[0];
  thrlevels = first_int(need_elem(traits, "thrlevels", tw.c_str()), tw + " element 'thrlevels'");

  response_col = first_int(need_attr(mf, "Response.col", kFrame), kFrame + " attribute 'Response.col'");
  // Offset and weight are optional: NA is read as 0, meaning no such column.
  offset_col = first_int_or(need_attr(mf, "Offset.col", kFrame), 0, kFrame + " attribute 'Offset.col'");
  weight_col = first_int_or(need_attr(mf, "Weights.col", kFrame), 0, kFrame + " attribute 'Weights.col'");
  auto check_col = [&](int c, const char* what) {
    // Column numbers count from 1 as in R. With 5 columns, 0 to 5 pass and 6 is refused.
    if (c < 0 || c > ncol())
      throw RInputError(kFrame + ": attribute '" + what + "' is not a column number");
  };
  check_col(offset_col, "Offset.col");
  check_col(weight_col, "Weights.col");

  SEXP fam = need_list(need_attr(mf, "family", kFrame), kFrame + " attribute 'family'");
  // The four vectors run in parallel: element f of each belongs to the same family. They are
  // emptied here because the loop appends to them.
  distbn.clear();
  link_fun.clear();
  dispersion.clear();
  phi.clear();
  // distbn[0] is read without a test after the loop, so one family at least must be there.
  if (Rf_xlength(fam) < 1) throw RInputError(kFrame + " attribute 'family' has no element");
  for (R_xlen_t f = 0; f < Rf_xlength(fam); ++f) {
    const std::string fw = kFrame + " family " + std::to_string(f + 1);
    SEXP e = need_list(VECTOR_ELT(fam, f), fw);
    distbn.push_back(first_int(need_elem(e, "id", fw.c_str()), fw + " element 'id'"));
    link_fun.push_back(first_int(need_elem(e, "link", fw.c_str()), fw + " element 'link'"));
    // A family is one the GLM step fits (a normal trait with the identity
    // link takes no GLM step); its link a code of the link table (one the
    // family does not accept becomes its default link).  Any other code would
    // be fitted as another model: codes 0 and below, or codes whose product
    // with the link reads as a normal model, are no family.
    const int id = distbn.back(), link = link_fun.back();
    const bool known_family = (id >= 1 && id <= 5) || id == 9;
    const bool link_code = (link >= 1 && link <= 8) || link == 15 || link == 17;
    if (!known_family)
      throw RInputError(text("%s: element 'id' is %d, which is no family this version fits; the family "
                             "codes are 1 (normal), 2 (binomial), 3 (Poisson), 4 (Gamma), 5 (negative "
                             "binomial) and 9 (cumulative multinomial)",
                             fw.c_str(), id));
    if (!link_code)
      throw RInputError(text("%s: element 'link' is %d, which is no link code; the codes are 1 (identity), "
                             "2 (logit), 3 (probit), 4 (complementary log-log), 5 (log), 6 (square root), "
                             "7 (inverse), 8 (censored normal), 15 (LNR) and 17 (INR)",
                             fw.c_str(), link));
    // first_real lets NA through, so dispersion and phi may hold NA after a successful init.
    dispersion.push_back(first_real(need_elem(e, "dispersion", fw.c_str()), fw + " element 'dispersion'"));
    phi.push_back(first_real(need_elem(e, "phi", fw.c_str()), fw + " element 'phi'"));
  }

  // Only a cumulative multinomial response reads thresholds: another family
  // takes one GLM level per record, and a count given there would be read as
  // levels the design rows of a record do not have.
  if (distbn[0] != 9 && thrlevels != 0 && thrlevels != 1)
    throw RInputError(text("%s element 'thrlevels' is %d; only a cumulative multinomial response "
                           "(family 9) has thresholds: for family %d give 0 or 1",
                           tw.c_str(), thrlevels, distbn[0]));

  // The environment is optional. Without it the pointers stay null and the lengths 0, as clear()
  // left them.
  SEXP penv = r_safe([&] { return Rf_getAttrib(mf, Rf_install("points.env")); });
  if (penv != R_NilValue) {
    if (TYPEOF(penv) != ENVSXP)
      throw RInputError(kFrame + ": attribute 'points.env' must be an environment");
    // The type must match exactly, since INTEGER() and REAL() below do not convert: an IBV stored
    // as doubles is refused.
    auto var = [&](const char* name, SEXPTYPE type) {
      SEXP v = r_safe([&] { return Rf_findVarInFrame(penv, Rf_install(name)); });
      if (v == R_UnboundValue || TYPEOF(v) != static_cast<int>(type))
        throw RInputError(kFrame + ": '" + name + "' of attribute 'points.env' is missing or of the wrong type");
      return v;
    };
    SEXP ibv = var("IBV", INTSXP), jbv = var("JBV", INTSXP), pts = var("points", REALSXP);
    // The integers are counted in groups of four, so a vector of 20 gives a length of 5.
    lenIbv = static_cast<int>(Rf_xlength(ibv) / 4);
    lenJbv = static_cast<int>(Rf_xlength(jbv) / 4);
    // Nothing is copied here: the three pointers refer to R's own vectors and hold only as long as
    // R keeps those vectors.
    P_ibv = INTEGER(ibv);
    P_jbv = INTEGER(jbv);
    P_points = REAL(pts);
    lenPoints = Rf_xlength(pts) > 2147483647 ? 2147483647 : static_cast<int>(Rf_xlength(pts));
  }

  // record() writes this code wherever a column holds NA.
  dpmv = first_real(need_attr(mf, "dpmv", kFrame), kFrame + " attribute 'dpmv'");
  // The code stands for R's NA in the work arrays: NA itself cannot mark it.
  if (ISNAN(dpmv))
    throw RInputError(kFrame + ": attribute 'dpmv' (the missing-value code) must be a number, not NA");

  // keep has a flag per original record; rkeep gives, for each record of the frame, its position
  // in keep, counted from 1. With keep = 1, 0, 1 and rkeep = 1, 3, the second record of the frame
  // is the third original one, and recKeep(1) returns 2.
  keep_v = int_values(need_attr(mf, "keep", kFrame), kFrame + " attribute 'keep'");
  rkeep_v = int_values(need_attr(mf, "rkeep", kFrame), kFrame + " attribute 'rkeep'");
  lkeep = static_cast<int>(keep_v.size());
  if (lkeep < nrow())
    throw RInputError(kFrame + ": attribute 'keep' is shorter than the number of records");
  if (static_cast<int>(rkeep_v.size()) < nrow())
    throw RInputError(kFrame + ": attribute 'rkeep' is shorter than the number of records");
  // recKeep() hands these numbers out as indexes without testing them, so they are checked once
  // here. Entries beyond nrow() are not looked at.
  for (int i = 0; i < nrow(); ++i)
    if (rkeep_v[i] < 1 || rkeep_v[i] > lkeep)
      throw RInputError(kFrame + ": attribute 'rkeep' holds a record number out of range");
  // The pointers refer to the vectors' own storage: resizing keep_v or rkeep_v later would need
  // them set again.
  P_keep = keep_v.data();
  P_rkeep = rkeep_v.data();

  mvunits = int_values(need_attr(mf, "mvUnits", kFrame), kFrame + " attribute 'mvUnits'");
  // From here on the record numbers count from 0. The first entry decides whether the range is
  // tested: a given 0 becomes -1 and the vector is taken as it is, while a first entry of 1 or
  // more requires every entry to lie in 0 to lkeep - 1.
  for (int& u : mvunits) u -= 1;
  if (!mvunits.empty() && mvunits[0] >= 0)
    for (int u : mvunits)
      if (u < 0 || u >= lkeep)
        throw RInputError(kFrame + ": attribute 'mvUnits' holds a record number out of range");

  D = mf;
}

// For family 9 the count is the number of threshold levels, whatever lhs holds; otherwise it is
// the number of lhs names, with 1 when there are none.
int DATA::ntrt() const {
  if (!distbn.empty() && distbn[0] == 9) return thrlevels;
  return lhs.empty() ? 1 : static_cast<int>(lhs.size());
}

// Code 1 is the normal family, so one family with a higher code is enough to make the model a GLM.
bool DATA::is_glm() const {
  for (int d : distbn)
    if (d > 1) return true;
  return false;
}

// The method name is compared exactly, case included; any other name gives 1.
int DATA::y_keep() const {
  if (mvar_method == "ISMV") return nlhm();
  if (mvar_method == "ASMN") return thrlevels;
  return 1;
}

// Returns an index from 0, unlike response_col and its companions, which count from 1. With
// duplicate names the first column wins, and an unknown name throws instead of returning a marker.
int DATA::which(const std::string& name) const {
  for (std::size_t j = 0; j < variates.size(); ++j)
    if (variates[j] == name) return static_cast<int>(j);
  char buf[300];
  std::snprintf(buf, sizeof buf, "Internal error: %s not found in data\n", name.c_str());
  throw RInputError(buf);
}

// Copies record i, counted from 0, into out, which must have room for ncol() doubles. Neither i
// nor D is tested here, so the caller needs a successful init and an i below nrow().
void DATA::record(int i, double* out) const {
  for (int j = 0; j < ncol(); ++j) {
    SEXP col = VECTOR_ELT(D, j);
    // A factor column is an integer vector, so its level codes are copied. A logical column is
    // neither type and ends in the error below.
    if (TYPEOF(col) == INTSXP) {
      int v = INTEGER(col)[i];
      out[j] = v == NA_INTEGER ? dpmv : static_cast<double>(v);
    } else if (TYPEOF(col) == REALSXP) {
      double v = REAL(col)[i];
      // Only NA is replaced by the code; a NaN in the data is passed on as NaN.
      out[j] = R_IsNA(v) ? dpmv : v;
    } else {
      char buf[300];
      std::snprintf(buf, sizeof buf, "Data column %d (%s) is neither INT nor REAL; coerce to factor?\n",
                    j + 1, variates[static_cast<std::size_t>(j)].c_str());
      throw RInputError(buf);
    }
  }
  if (!offset_targets.empty()) {
    // The offset is taken from the copy in out, so the R data stay unchanged. offset_targets holds
    // indexes from 0 while offset_col counts from 1, and it must be at least 1 whenever there are
    // targets. A value of 5 with offset 1.5 becomes 3.5; a target holding the missing code is left
    // alone, as subtracting would hide it.
    const double o = out[offset_col - 1];
    for (int c : offset_targets)
      if (out[c] != dpmv) out[c] -= o;
  }
}

// Allocates a new vector for each call; a loop over many records does better with the other
// overload and one buffer, as dump() does.
std::vector<double> DATA::record(int i) const {
  std::vector<double> r(static_cast<std::size_t>(ncol()));
  record(i, r.data());
  return r;
}

// Gives out the stored pointers, not copies; they are null with counts of 0 when the frame had no
// points.env. The counts are groups of four integers.
void DATA::ijbv(int*& ibv, int& nibv, int*& jbv, int& njbv) const {
  ibv = P_ibv;
  nibv = lenIbv;
  jbv = P_jbv;
  njbv = lenJbv;
}

// n is an original record number from 0. One out of range counts as not kept and raises no error.
bool DATA::is_keep(int n) const { return n >= 0 && n < lkeep && P_keep[n] > 0; }

// n must be below nrow(); init has checked that the result then lies in 0 to lkeep - 1.
int DATA::recKeep(int n) const { return P_rkeep[n] - 1; }

// Looks the levels up in the frame at each call, so D must be set. The path is attribute `which`,
// element n, its Lvls, and the attribute ilevels of that. n counts from 0, but messages show it
// from 1 as R users do.
std::vector<int> DATA::Subset_lvls(const char* which, int n) const {
  const std::string w = kFrame + " attribute '" + which + "'";
  SEXP a = need_list(need_attr(D, which, kFrame), w);
  if (n < 0 || n >= Rf_xlength(a)) throw RInputError(w + " has no element " + std::to_string(n + 1));
  SEXP term = need_list(VECTOR_ELT(a, n), w + " element " + std::to_string(n + 1));
  SEXP lv = need_elem(term, "Lvls", (w + " element " + std::to_string(n + 1)).c_str());
  return int_values(need_attr(lv, "ilevels", w + " element Lvls"), w + " attribute 'ilevels'");
}

// Like Subset_lvls, n counts from 0 and an index outside the list throws. int_values refuses NA
// and fractions in the element.
std::vector<int> DATA::Contr_vec(int n) const {
  const std::string w = kFrame + " attribute 'Contr'";
  SEXP a = need_list(need_attr(D, "Contr", kFrame), w);
  if (n < 0 || n >= Rf_xlength(a)) throw RInputError(w + " has no element " + std::to_string(n + 1));
  return int_values(VECTOR_ELT(a, n), w + " element " + std::to_string(n + 1));
}

// The rows printed come from record(), so they show what the engine receives: the missing-value
// code in place of NA, and targets with the offset already taken off.
void DATA::dump() const {
  Rprintf("RAWDATA\n");
  Rprintf("Extent: %d rows x %d columns\n", nrow(), ncol());
  Rprintf("Names:");
  for (const auto& v : variates) Rprintf(" %s", v.c_str());
  Rprintf("\n");
  Rprintf("Response column: %d\n", response_col);
  Rprintf("Offset column: %d\n", offset_col);
  Rprintf("Weights column: %d\n", weight_col);
  std::vector<double> r(static_cast<std::size_t>(ncol()));
  for (int i = 0; i < nrow(); ++i) {
    record(i, r.data());
    for (double v : r) Rprintf(" %f", v);
    Rprintf("\n");
  }
}

}  // namespace tamzel_r

// Called by the engine to fetch one data record into dvec; the first two arguments are not used.
extern "C" void rstore_(double* /*x*/, int32_t& /*lbin*/, double* dvec, int32_t& nrow) {
  using tamzel_r::rdata;
  // The sign of nrow is dropped, so -7 and 7 both mean the seventh record. Widening comes before
  // the negation because the smallest 32-bit integer has no positive counterpart in its own type.
  const long long r = nrow < 0 ? -static_cast<long long>(nrow) : nrow;
  if (!rdata.filled() || r < 1 || r > rdata.nrow()) {
    // The engine asked for a record the fit does not have: give missing values
    // and leave an error in the message queue instead of reading past the data.
    for (int j = 0; j < rdata.ncol(); ++j) dvec[j] = rdata.mv_ind();
    char buf[80];
    std::snprintf(buf, sizeof buf, "rstore: data record %lld does not exist", r);
    // Level 3 is the lowest that collect_queue_warnings passes on, so the text reaches the user as
    // an R warning at the end of the call, and the engine carries on meanwhile.
    int32_t level = 3;
    k7verror_(buf, level, static_cast<int>(std::strlen(buf)));
    return;
  }
  // The engine counts records from 1, record() from 0.
  rdata.record(static_cast<int>(r - 1), dvec);
}
