// The records that hold the state of one fit in the interface layer, and the
// global model-frame accessor `rdata`.  Plain records with public members;
// only DATA has member functions.  Members named P_... point into memory they
// do not own (R vectors of the running call, or copies owned by the record).
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "constants.h"
#include "services/vocabulary.h"
#include "fit/quadrature_layout.h"
#include "workspace_views.h"
#include "zeroed_buffer.h"

namespace tamzel_r {

// Read-only view of the model frame of the current fit.
class DATA {
 public:
  SEXP D = nullptr;
  std::vector<int> extent;  // rows, columns
  std::vector<std::string> variates;
  std::vector<std::string> lhs;
  std::vector<std::string> mvar_family;
  std::string mvar_method;
  int response_col = 0;
  int offset_col = 0;
  int weight_col = 0;
  int thrlevels = 0;
  std::vector<int> distbn;
  std::vector<int> link_fun;
  std::vector<double> dispersion;
  std::vector<double> phi;
  int lenIbv = 0, lenJbv = 0;
  int* P_ibv = nullptr;
  int* P_jbv = nullptr;
  double* P_points = nullptr;
  int lenPoints = 0;  // values behind P_points
  double dpmv = _dpmv;
  int lkeep = 0;
  int* P_keep = nullptr;
  int* P_rkeep = nullptr;
  std::vector<int> mvunits;
  std::vector<int> keep_v, rkeep_v;  // copies behind P_keep and P_rkeep
  // 0-based response columns from which record() takes the offset (a normal
  // model fits response - offset); empty when there is nothing to take.
  std::vector<int> offset_targets;

  DATA() = default;
  ~DATA() = default;
  DATA(const DATA&) = delete;
  DATA& operator=(const DATA&) = delete;

  void clear();
  void init(SEXP model_frame);
  int nrow() const { return extent.size() > 0 ? extent[0] : 0; }
  int ncol() const { return extent.size() > 1 ? extent[1] : 0; }
  double mv_ind() const { return dpmv; }
  int weights() const { return weight_col; }
  int offset() const { return offset_col; }
  bool ismv() const { return mvar_method == "ISMV"; }
  int ntrt() const;
  int nlhm() const { return static_cast<int>(lhs.size()); }
  bool is_glm() const;
  std::vector<int> family() const { return distbn; }
  std::vector<int> link() const { return link_fun; }
  std::vector<double> ovdisp() const { return dispersion; }
  std::vector<double> glm_phi() const { return phi; }
  int thresholds() const { return thrlevels; }
  int y_keep() const;
  int which(const std::string& name) const;
  std::vector<double> record(int i) const;
  void record(int i, double* out) const;  // same values into out[0..ncol-1]
  void ijbv(int*& ibv, int& nibv, int*& jbv, int& njbv) const;
  double* points() const { return P_points; }
  std::vector<std::string> variate_names() const { return variates; }
  int lenKeep() const { return lkeep; }
  bool is_keep(int n) const;
  int recKeep(int n) const;
  std::vector<int> mvrec() const { return mvunits; }
  std::vector<int> Subset_lvls(const char* which, int n) const;
  std::vector<int> Contr_vec(int n) const;
  void dump() const;
  bool filled() const { return D != nullptr; }
};

// The model frame of the running fit (filled by aidata, emptied on return).
extern DATA rdata;

// Position and number of a term's solutions.
struct EQN_ADRS {
  int sol_adrs = 0;
  int sol_neq = 0;
};

// Model terms.  The integer and double vectors read from the model-term list
// are copies owned here (the fit writes into some of them); the P_ members
// point at those copies.
struct MODEL {
  SEXP vlev = R_NilValue;
  int lbin = 0, nrow = 0, nfact = 0, nfactp = 0, nfact_ne12 = 0;
  int neq = 0, neqd = 0, submod = 0, ntrt = 0, nycol = 0, nyfac = 0, keep = 0;
  int lenIbv = 0, lenJbv = 0;
  int* P_ibv = nullptr;
  int* P_jbv = nullptr;
  int nfactd = 0, nfactdsub = 0;
  int N_yxz = 0;
  int mvmeth = -1, mvinclude = 0;
  double trues2 = 0.0, dispersion = 0.0, glmphi = 0.0;
  int distbn = 0, link = 0, btotal = 0, thrlevels = 0;
  int wtcol = 0, kwtcol = 0, offsetcol = 0, censorcol = 0, marglm = 0;
  // Records whose weight is negative or missing (NA): both are fitted with a
  // weight of 0.
  long long negative_weights = 0, missing_weights = 0;
  std::vector<int> rlevel, plusnn, cfacnum, eqhigh;
  // Per model factor: the data column of the second coordinate of a
  // covariate used as a factor over two coordinates (its term record keeps
  // only the number of points), 0 otherwise.
  std::vector<int> coord2;
  std::vector<double> summry;
  std::vector<std::string> factor_names, data_names, neword_names, str_group;
  int* P_inter = nullptr;
  int* P_flevel = nullptr;
  int* P_nlev = nullptr;
  int* P_neword = nullptr;
  int* P_ne12 = nullptr;
  int* P_submds = nullptr;
  int* P_factd = nullptr;
  int* P_factdsub = nullptr;
  int* P_whichTrm = nullptr;
  double* P_faconst = nullptr;
  std::map<std::string, EQN_ADRS> equations;
  std::vector<int> gdense;
  // Owned copies behind the P_ members.
  std::vector<int> inter_v, flevel_v, nlev_v, neword_v, ne12_v, submds_v, factd_v,
      factdsub_v, whichTrm_v;
  std::vector<double> faconst_v;
};

// One marker matrix of the marker-effect request (values stay in R memory).
struct MKR_ADRS {
  int* P_dims = nullptr;
  double* P_mkr = nullptr;
  std::vector<const char*> mkr_names;
  double* P_gscale = nullptr;
};

// Known matrices and the engine's integer and double tables of them.
struct FIXED {
  int nan = 0;  // first member: the design routine reads the record as this int
  int nainv = 0;
  std::vector<int> locainv;
  std::vector<std::string> ainv_src, ainv_trm;
  std::vector<int> llainv;
  std::vector<double> ainv;
  int locwts = -1;
  std::map<std::string, MKR_ADRS> marker;
  std::vector<std::string> mefTerms;
  int mpev = 0;
};

// Variance structures and parameters.
struct VSTRUCT {
  int lstruc = _struc, nstruc = 0, nspat = 0, nsect = 0, ngamma = 0, nfrstg = 0;
  std::vector<std::string> gnames, snames;
  std::vector<int> tyfact, gmcstr, rgmstr, tgamma, nrsect, struc;
  std::vector<double> gammas;
  std::vector<std::uint64_t> strucm;
  std::vector<std::vector<std::string>> kappa, theta;
  double* P_vcc = nullptr;
  double* P_vcm = nullptr;
  // Copies of the vcc and vcm matrices behind P_vcc and P_vcm (by columns);
  // the constraint set-up reorders the copy, never the R object.
  std::vector<double> vcc_v, vcm_v;
  int vcc_nr = 0, vcc_nc = 0, vcm_nr = 0, vcm_nc = 0;
  std::vector<int> gequal;
  std::vector<double> gmcon;
  int ngmcon = 0;
};

// Control options and the engine's option vectors.
struct OPTIONS {
  int maxit = 0, knots = 0, nsppoints = 0, gkrige = 1, naiopt = _aiopt;
  int aom = 0, debug = 0, trace = 0, yxz = 0, ailoadings = 0, aipenalty = 0;
  int aising = 0, Cfixed = 0, fixgammas = 0, extra = 0, fail = _hardFail;
  int glmminloop = 0, oscillate = 0;
  std::vector<int> aiopt;
  std::vector<double> optvec;
  std::vector<double> splstp;
  double stepsz = 0.0, splscale = 0.0, workspace = 0.0, pworkspace = 0.0;
  int kenwrd = 0, typeiii = 0, aodev = 0, fown = 0, kenadj = 0, kenadd = 0;
  int* P_ownlst = nullptr;
  std::vector<int> ownlst;  // copy of the user's F-test list behind P_ownlst
  // Adaptive Gauss-Hermite quadrature: the grouping factor and the points
  // per rule (0, the default, leaves it off).
  std::string ghq_factor;
  int ghq_points = 0;

  // Slot k of the engine's numbering (position k-1).
  int& slot(int k) { return aiopt.at(static_cast<std::size_t>(k - 1)); }
  // The named option slots of aiopt and optvec.
  int& opt(Opt s) { return aiopt.at(static_cast<std::size_t>(slot_number(s) - 1)); }
  int opt(Opt s) const { return aiopt.at(static_cast<std::size_t>(slot_number(s) - 1)); }
  double& opt(OptVal s) { return optvec.at(static_cast<std::size_t>(slot_number(s) - 1)); }
  double opt(OptVal s) const { return optvec.at(static_cast<std::size_t>(slot_number(s) - 1)); }
};

// The prediction request and the prediction work areas.
struct PREDICT {
  int npred = 0, nfinmd = 0, lnpvec = 0, lpwts = 0, pvrow = 0, pvcol = 0, lenVpvals = 0;
  int npvals = 0, lenpd = 0, mxlenpd = 0, lenprc = 0, lenpc = 0, lpcode = 0, lpdbase = 0;
  int lxpbase = 0, lxbvrb = 0, kbassoc = 0, klassoc = 0, preswk = 0, lpreswk = 0;
  int pvslu = 0, lenxp = 0, pspace = 0;
  int* P_nptabl = nullptr;
  int* P_npfact = nullptr;
  int* P_ivals = nullptr;
  double* P_pvals = nullptr;
  // Copies of the request vectors behind the P_ members: the fit writes
  // statuses, levels and weights into these, never into the R objects.
  std::vector<int> nptabl_v, npfact_v, ivals_v;
  std::vector<double> pvals_v;
  std::vector<double> xp, dsum, cval, sedsum, refsum;
  std::vector<int> isum, ccol, mdet, eqwk;
  std::vector<std::string> pvtext;
};

// The workspace and its partition.
struct WORK {
  std::uint64_t lenx = 0, kdbase = 0, kfbase = 0, libfll = 0, lxfree = 0;
  int lxbase = 0, lssp = 0;
  std::vector<int> kplusn, kplusf, kplusw, kuni;
  int ncol = 0, ncol2 = 0, kwt = 0, kwtcol = 1, lyxz = 0, dimdvec = 0, kyxz = 0;
  int mxsplne = 0, ncspln = 0, key = 0, keyn = 0, mkrdta = 0, necode = 0, nbends = 0;
  int iloop = 0, dvmdlu = 0, luaov = 0, nrow_yxz = 0;
  // The first distance structure whose correlation matrix was not positive
  // definite (negative pivots) at the last pass of the loop; 0: none.
  int spatial_not_pd = 0;
  std::vector<int> kzbkey, aovkcode;
  double dpmv = _dpmv;
  std::vector<double*> P_mbfX;
  std::vector<std::vector<double>> mbfX_v;  // contiguous copies behind P_mbfX
  ZeroedBuffer x;  // the workspace: zeros from its allocation on
  std::vector<double> dvec, offsetvec, fvaldf, aod, csparse, appstvar;
  std::vector<std::uint64_t> lbri;
  ws_int32* P_kdta = nullptr;  // integer views of x (workspace_views.h)
  ws_int32* P_ldta = nullptr;
  std::string facnam;
  std::vector<std::vector<double>> design;
  std::vector<std::vector<double>> trace;
};

// Pointers into the vectors of the R result list.
struct FIT {
  int *P_noeff = nullptr, *P_nedf = nullptr, *P_nwv = nullptr, *P_nsing = nullptr;
  int *P_ifault = nullptr, *P_converge = nullptr, *P_tgamma = nullptr, *P_gcstr = nullptr;
  double *P_loglik = nullptr, *P_sigma2 = nullptr, *P_deviance = nullptr, *P_det = nullptr;
  double *P_prvgam = nullptr, *P_score = nullptr, *P_soln = nullptr, *P_vsoln = nullptr;
  double *P_resid = nullptr, *P_linpred = nullptr, *P_hat = nullptr, *P_ai = nullptr;
  double *P_yssqu = nullptr, *P_cfixed = nullptr, *P_csparse = nullptr, *P_aov = nullptr;
  double *P_appstvar = nullptr, *P_aod = nullptr, *P_gampc = nullptr, *P_meff = nullptr;
  double *P_prdvals = nullptr, *P_vpvmat = nullptr, *P_avsed = nullptr;
  char* errtxt = nullptr;
};

}  // namespace tamzel_r
