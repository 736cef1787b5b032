// Times the ordering of the equations alone (method code 3, as a fit orders
// them) on the 1e6-animal or the crossed benchmark model, with the data that
// bench/order_large.R writes, and prints the order's fingerprint (64-bit
// FNV-1a over the equation at every position) and the list cells it used
// (LX), which a change of the ordering's speed must leave as they are.
//   order_large animal|crossed <dir> [repeats]
// The equations are formed as a fit forms them (the response, the
// intercept, then the herds in the dense block and the animals with their
// inverse relationship matrix; or the covariate in the dense block and the
// three crossed random terms); the values play no part in the order.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "equation_model.h"
#include "equations/equations.h"

namespace {
std::vector<int32_t> read_ints(const std::string& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const size_t n = static_cast<size_t>(in.tellg()) / 4;
  std::vector<int32_t> v(n);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * 4));
  return v;
}
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return std::printf("usage: order_large animal|crossed <dir> [repeats]\n"), 1;
  const std::string what = argv[1], dir = argv[2];
  const int repeats = argc > 3 ? std::max(std::atoi(argv[3]), 1) : 1;
  const std::vector<int32_t> dims = read_ints(dir + "/dims");
  if (dims.size() < 3) return std::printf("no data in %s\n", dir.c_str()), 1;
  eqtest::Case c;
  c.name = what;
  if (what == "animal") {
    const int32_t na = dims[0], nh = dims[2];
    const auto ki = read_ints(dir + "/ki"), kj = read_ints(dir + "/kj");
    const auto an = read_ints(dir + "/an"), herd = read_ints(dir + "/herd");
    for (size_t k = 0; k < ki.size(); ++k) {
      const int32_t i = std::max(ki[k], kj[k]), j = std::min(ki[k], kj[k]);
      c.v["known_i"].push_back(i);
      c.v["known_j"].push_back(j);
      c.v["known_v"].push_back(i == j ? 2.0 : -0.5);
    }
    const int32_t first_animal = 2 + nh + 1;
    for (size_t r = 0; r < an.size(); ++r) {
      const int32_t row[4] = {1, 2, 2 + herd[r], first_animal + an[r] - 1};
      c.v["row_len"].push_back(4);
      for (const int32_t e : row) {
        c.v["row_eq"].push_back(e);
        c.v["row_val"].push_back(e == 1 ? 1.0 + r % 7 : 1.0);
      }
    }
    c.v["neqd"] = {double(2 + nh)};
    c.v["nlfact"] = {1, double(nh), double(na)};
    c.v["tyfact"] = {0, 0, 10001};
    c.v["gamma"] = {0};
    c.v["known_type"] = {7};
    c.v["known_scale"] = {2.0};
  } else if (what == "crossed" && dims.size() >= 4) {
    const int32_t la = dims[1], lb = dims[2], lab = dims[3];
    const auto a = read_ints(dir + "/a"), b = read_ints(dir + "/b"), ab = read_ints(dir + "/ab");
    for (size_t r = 0; r < a.size(); ++r) {
      const int32_t row[6] = {1, 2, 3, 3 + a[r], 3 + la + b[r], 3 + la + lb + ab[r]};
      c.v["row_len"].push_back(6);
      for (const int32_t e : row) {
        c.v["row_eq"].push_back(e);
        c.v["row_val"].push_back(e == 1 ? 1.0 + r % 7 : e == 3 ? 0.5 + r % 5 : 1.0);
      }
    }
    c.v["neqd"] = {3};
    c.v["nlfact"] = {1, 1, double(la), double(lb), double(lab)};
    c.v["tyfact"] = {0, 0, 1, 2, 3};
    c.v["gamma"] = {0.5, 0.5, 0.5};
  } else {
    return std::printf("unknown model %s\n", what.c_str()), 1;
  }
  c.v["sigma2"] = {1.0};
  c.v["weights"] = {0};
  eqtest::System s = eqtest::system_for(c, int64_t(50) * 1000 * 1000);
  const int32_t f = eqtest::form_case(c, s);
  if (f) return std::printf("forming failed: fault %d\n", f), 1;
  c.v.clear();
  const std::vector<double> formed(s.ws);
  // The call of the iteration body (order_equations), with the count of
  // list cells kept.
  const int32_t neq = s.neq, neqd = s.neqd;
  const int64_t maxlx = s.NCAP - neq - (s.LX + neq);
  std::vector<int32_t> work(4 * static_cast<size_t>(neq) + 4);
  for (int rep = 0; rep < repeats; ++rep) {
    if (rep > 0) s.ws = formed;
    double* ssp = s.ssp();
    ws_int32* IW = int32_view(ssp + s.LSSP + s.LX);
    ws_int32* ISZ = int32_view(ssp + s.LSSP + s.LX + neq);
    int32_t* links = s.links();
    int32_t* cells = links + 2 * (s.LX + neq);
    int32_t* positions = work.data();
    int32_t* W = work.data() + 2 * static_cast<int64_t>(neq);
    int64_t used = s.LX;
    const int32_t nest[3] = {0, 0, 0};
    const int32_t lstruc = 16, nstruc = 0, nhigh = 0, method = 3, trace = 0, unit = 19;
    int32_t ifault = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    k7veorb_(ssp + s.LSSP, links, cells, used, maxlx, IW, ISZ, positions, W, neqd, neq,
             s.nlfact.data(), s.nfact, s.tyfact.data(), nullptr, lstruc, nstruc, nhigh, nullptr,
             method, nest, trace, unit, ifault);
    const double cpu = cpu_seconds() - c0;
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (ifault != 0 || used > maxlx) return std::printf("ordering failed: fault %d\n", ifault), 1;
    uint64_t h = 1469598103934665603ull;
    for (int32_t p = 1; p <= neq; ++p) {
      h ^= static_cast<uint32_t>(positions[2 * (p - 1) + 1]);
      h *= 1099511628211ull;
    }
    std::printf("%s: equations %d  order %.3f s (cpu %.3f s)  fingerprint %016llx  LX %lld\n",
                what.c_str(), neq - 1, t, cpu, (unsigned long long)h, (long long)used);
  }
  return 0;
}
