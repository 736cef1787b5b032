// The parameter update's own steps and the state they share (k7vupd_ in
// parameter_update.cpp is the driver).  Not for other folders: they call
// k7vupd_ and k7vacc_ through iteration.h.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "iteration.h"
#include "services/vocabulary.h"

namespace parameter_update {

constexpr double kRoot250 = static_cast<double>(15.811388f);

// Codes the update and its EM steps give parameters for the rest of a call,
// above the constraint codes (Con), which the evaluation of the structures
// takes back modulo kConModulus: a parameter whose step was restrained
// carries its code + kRestrained (51 to 53 for Positive to Unconstrained);
// a parameter of a matrix an EM step updated, its code + kEmUpdated (61 for
// a positive one); a positive parameter the acceptance takes towards zero
// is kTowardZero (a structural zero at the end of the call, unless an EM
// step takes it first).  An EM step that leaves a matrix almost singular
// holds its parameters with kEmHeld.
constexpr int32_t kRestrained = 50;
constexpr int32_t kEmUpdated = 60;
constexpr int32_t kTowardZero = 77;
constexpr int32_t kEmHeld = code(Con::ZeroSpecific);
constexpr double kMissing = -1e-37;

inline double f32(float v) { return static_cast<double>(v); }
inline int32_t nint(double v) { return static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5); }

// Packed symmetric matrix of order n, 1-based: element (i, j) for any i, j.
struct Sym {
  double* a;
  double& operator()(int64_t i, int64_t j) const {
    if (j > i) std::swap(i, j);
    return a[i * (i - 1) / 2 + j - 1];
  }
};

// State kept from one call to the next within a fit.
struct KeptState {
  double prevstepsz = 0.0;  // step size when the previous call finished
  double prevmaxif = 0.0;   // loadings factor of the previous call
  int32_t last_nit = 0;     // iteration number of the previous call
  std::vector<double> rangestep;  // last full step proposed for each range parameter
  void reset() { *this = KeptState(); }
};
KeptState& kept();

// The arguments of k7vupd_ that the steps use, in the routine's order.
struct UpdateArgs {
  double* gamma;
  const int32_t& ngamma;
  const int32_t* airow;
  const int32_t& nwv;
  double* ai;    // the AI matrix at entry; the inverse over the free parameters at exit
  double* aiin;  // the AI matrix as it came in
  double* score2;
  double* aiwork;  // the attempt's copy, factored in place (its factor)
  double* aisave;  // the AI matrix each attempt starts from
  double* swork;
  double* scores;
  double* score1;
  const int32_t& nstruc;
  const int32_t* struc;
  const int32_t& lstruc;
  int32_t& slot10;
  const int32_t& pxem;
  int32_t* slot36;
  const double& dL;
  double* strwork;
  const int32_t& nsect;
  const int32_t* nrsect;
  const int32_t& nspat;
  const double* soln;
  const int32_t* nlfact;
  const int32_t& nfact;
  const int32_t* tyfact;
  double& parcount;
  const int32_t& nvsfcnt;
  double* gstart;
  double* gentry;
  double* tolwork;
  const double& sigma2;
  double* pgamma;
  const int32_t* tgamma;
  int32_t* rgmstr;
  const int32_t* gequal;
  const double* gmcon;
  const int32_t& lgmcon;
  const double* gbound;
  const int32_t& SLOW;
  double& stepsz;
  const int32_t& slot62;
  int32_t& pcmax;
  const int32_t& iexcl;
  int32_t& nrestr;
  const int32_t& nit;
  int32_t& ifault;
  const int32_t& ldebug;
  const int32_t& iunit;
  const InverseReader& cinv;
};

// One call of the update: its arguments and what its steps share.
struct UpdateCall : UpdateArgs {
  explicit UpdateCall(const UpdateArgs& args) : UpdateArgs(args) {}

  int32_t n = 0;         // order of the AI matrix
  int64_t np = 0;        // its packed length
  bool debug = false;
  bool em_forced = false;  // pxem's tens digit forces the EM in this iteration
  int32_t pxU = 0;         // pxem's units digit: the EM variant
  // Parameter types as the step sees them: a parameter of a linear
  // constraint takes the type of its loadings while the problem is reduced.
  std::vector<int32_t> tg;

  // The linear constraint sigma_m = M sigma_n: n and m, M' and the
  // least-squares operator P, the modelled parameters and their AI rows.
  int32_t vn = 0, vm = 0;
  const double* vMt = nullptr;
  std::vector<double> vP;
  std::vector<int32_t> vpar, vrow;
  bool vcm_reduced = false;

  // Step and damping control.
  int32_t ifpc_in = 0;  // IF% at entry
  double F = 1.0;       // loadings factor
  int32_t release = 0;  // iteration at which held loadings are released

  // The Newton step of an attempt.
  std::vector<char> pivot_ok;
  std::vector<double> rowcopy;
  std::vector<double> delta;
  double m = 1.0;  // step factor of the attempt

  // Attempts and their restraint.
  int attempt = 0;
  int32_t R = 0;            // restrained parameters of earlier attempts
  int32_t count = 0;        // restrained parameters of this attempt
  bool restrained_now = false;
  bool last_restrained = false;
  bool ridge_done = false;  // the ridge runs at most once per call
  bool linked = false;      // the equality links are reduced once per call
  double rmax = 0.0;        // largest relative loading step of the attempt
  std::vector<double> rangestep;

  // Safeguards of the structures.
  int32_t emcount = -1;
  std::vector<char> em_done;  // one EM update per matrix and call
  bool F_raised = false;      // the loadings damping is raised once per call

  double& G(int32_t p) const { return gamma[p - 1]; }
  int32_t& code(int32_t p) const { return rgmstr[p - 1]; }
  int32_t par(int32_t k) const { return airow[2 * (k - 1) + 1]; }  // parameter of AI row k
  int32_t rowof(int32_t p) const { return airow[2 * (p - 1)]; }    // AI row of parameter p
  bool is_free(int32_t k) const {
    const int32_t p = par(k);
    return p >= 1 && p <= ngamma && code(p) < 4;
  }
  int32_t Sw(Word w, int32_t s) const { return word(struc, lstruc, s, w); }
  // Option slots 36 to 39, from the pointer to slot 36.
  int32_t& from36(Opt s) const { return slot36[slot_number(s) - slot_number(Opt::AiSingular)]; }
  int32_t& s36() const { return from36(Opt::AiSingular); }
  int32_t& s37() const { return from36(Opt::StepScale); }
  int32_t& s38() const { return from36(Opt::Loadings); }
  int32_t& ifpc() const { return from36(Opt::LoadingsDamping); }  // IF%
  double& tol(int32_t k) const { return tolwork[k - 1]; }
  Sym A() const { return Sym{aiwork}; }  // the attempt's AI matrix, then its factor
  Sym S() const { return Sym{aisave}; }
  Sym AI() const { return Sym{ai}; }       // the AI matrix (before store_inverse)
  Sym inverse() const { return Sym{ai}; }  // its inverse (from store_inverse on)
  double MT(int32_t j, int32_t k) const { return vMt[int64_t(k - 1) * vn + j - 1]; }  // M(k, j)
  double PV(int32_t j, int32_t k) const {
    return vP[static_cast<std::size_t>(int64_t(k - 1) * vn + j - 1)];
  }
};

// Linear constraints among variance parameters and equality links
// (parameter_update_constraints.cpp).
void decode_vcm_block(UpdateCall& u);
void reduce_equality_links(UpdateCall& u);
void map_back_vcm_constraint(UpdateCall& u);
void restrain_vcm_parameters(UpdateCall& u);

// The Newton step (parameter_update_solve.cpp).
void set_tolerances_and_singular_parameters(UpdateCall& u);
void factorise(UpdateCall& u);
void store_inverse(UpdateCall& u);
void solve_steps(UpdateCall& u);

// Acceptance of the steps (parameter_update_acceptance.cpp); true when the
// ridge restarts the attempts.
bool accept_steps(UpdateCall& u);

// Safeguards (parameter_update_safeguards.cpp).
void handle_restraint(UpdateCall& u);
enum class PassEnd { finished, ended_early, restart };
PassEnd structure_pass(UpdateCall& u);
bool centre_oscillation(UpdateCall& u);

}  // namespace parameter_update
