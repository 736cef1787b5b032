// The saved elimination order of a large model, so that a repeated run can
// skip the ordering of its first iteration.  The file lives only in the
// session's scratch directory: it is created exclusively (never over an
// existing file) and its order is used only when its header matches the
// model and the workspace and it holds a permutation of 1..neq; any other
// file of that name is removed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "iteration.h"

namespace {

constexpr char kName[] = "EQNORD.BIN";
constexpr int32_t kPerRecord = 1000;

struct Header {
  int32_t neqd, neq, nfact, pad;
  int64_t H, T;
};

std::string order_path() {
  const std::string& dir = wv_scratch_directory();
  return dir.empty() ? std::string() : dir + "/" + kName;
}

}  // namespace

bool read_equation_order(int32_t neqd, int32_t neq, int32_t nfact, int64_t H, int64_t T,
                         int32_t* eqtable) {
  const std::string path = order_path();
  if (path.empty() || neq < 1) return false;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  Header h{};
  std::vector<int32_t> order(static_cast<size_t>(neq));
  bool ok = std::fread(&h, sizeof h, 1, f) == 1 && h.neqd == neqd && h.neq == neq &&
            h.nfact == nfact && h.H <= H && h.T <= T;
  for (int32_t done = 0; ok && done < neq; done += kPerRecord) {
    const size_t n = static_cast<size_t>(std::min(kPerRecord, neq - done));
    ok = std::fread(order.data() + done, sizeof(int32_t), n, f) == n;
  }
  std::fclose(f);
  if (ok) {  // the positions must be a permutation of 1..neq
    std::vector<char> seen(static_cast<size_t>(neq) + 1, 0);
    for (int32_t e : order) {
      if (e < 1 || e > neq || seen[e]) {
        ok = false;
        break;
      }
      seen[e] = 1;
    }
  }
  if (!ok) {
    std::remove(path.c_str());
    return false;
  }
  for (int32_t p = 1; p <= neq; ++p) eqtable[2 * (p - 1) + 1] = order[p - 1];
  return true;
}

bool write_equation_order(int32_t neqd, int32_t neq, int32_t nfact, int64_t H, int64_t T,
                          const int32_t* eqtable) {
  const std::string path = order_path();
  if (path.empty() || neq < 1) return false;
  std::FILE* f = std::fopen(path.c_str(), "wbx");  // exclusive: never an existing file
  if (f == nullptr) return false;
  const Header h{neqd, neq, nfact, 0, H, T};
  bool ok = std::fwrite(&h, sizeof h, 1, f) == 1;
  std::vector<int32_t> record(kPerRecord);
  for (int32_t done = 0; ok && done < neq; done += kPerRecord) {
    const int32_t n = std::min(kPerRecord, neq - done);
    for (int32_t i = 0; i < n; ++i) record[i] = eqtable[2 * (done + i) + 1];
    ok = std::fwrite(record.data(), sizeof(int32_t), n, f) == static_cast<size_t>(n);
  }
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::remove(path.c_str());
  return ok;
}
