// The saved equation order: written only as a new file in the scratch
// directory, read back only when it matches the model and the workspace and
// holds a permutation; anything else is removed and not used.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "temp_dir.h"
#include "iteration/iteration.h"

namespace {

// Points the global scratch directory at a private temporary one for the life of the object. The
// members depend on their order: `saved` takes the old setting before the constructor body changes
// it, and `own` must exist before `dir` asks for its path. The destructor body runs before `own`
// is destroyed, so the old setting is back first.
struct ScratchDir {
  std::string saved = wv_scratch_directory();
  UniqueTempDir own;
  std::string dir = own.path();
  ScratchDir() {
    EXPECT_FALSE(dir.empty()) << "no temporary directory";
    wv_set_scratch_directory(dir);
    std::remove(path().c_str());
  }
  ~ScratchDir() {
    std::remove(path().c_str());
    wv_set_scratch_directory(saved);
  }
  std::string path() const { return dir + "/EQNORD.BIN"; }
  bool exists() const {
    std::FILE* f = std::fopen(path().c_str(), "rb");
    if (f != nullptr) std::fclose(f);
    return f != nullptr;
  }
};

// An equation table of n equations whose positions are reversed.
std::vector<int32_t> table(int32_t n) {
  // Two words per position, the equation in the second: for n = 10, position 1 holds 10 and
  // position 2 holds 9.
  std::vector<int32_t> t(2 * n);
  for (int32_t p = 1; p <= n; ++p) {
    t[2 * (p - 1)] = 1;
    t[2 * (p - 1) + 1] = n + 1 - p;
  }
  return t;
}

}  // namespace

TEST(EquationOrderFile, ReadBackOnlyWhenItMatches) {
  constexpr int32_t kNeq = 2503;  // three records of positions
  struct Row {
    const char* what;
    int32_t neqd, neq, nfact;
    int64_t H, T;
    bool used;
  };
  // Each row is read against a file written with (3, kNeq, 4, 100, 900). The counts must be equal,
  // while H and T may have grown: 150 and 990 pass, 99 or 899 do not.
  const Row rows[] = {
      {"same model and workspace", 3, kNeq, 4, 100, 900, true},
      {"larger workspace now", 3, kNeq, 4, 150, 990, true},
      {"one equation more", 3, kNeq + 1, 4, 100, 900, false},
      {"other dense block", 2, kNeq, 4, 100, 900, false},
      {"other terms", 3, kNeq, 5, 100, 900, false},
      {"written with a larger H", 3, kNeq, 4, 99, 900, false},
      {"written with a larger T", 3, kNeq, 4, 100, 899, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh directory per row, because a matching file stays after the read and the next write
    // would be refused.
    ScratchDir scratch;
    const std::vector<int32_t> saved = table(kNeq);
    ASSERT_TRUE(write_equation_order(3, kNeq, 4, 100, 900, saved.data()));
    // Sized from the row's own neq, which may be kNeq + 1, and zeroed so that a rejected read can
    // be seen to store nothing.
    std::vector<int32_t> got(2 * (r.neq + 1), 0);
    EXPECT_EQ(read_equation_order(r.neqd, r.neq, r.nfact, r.H, r.T, got.data()), r.used);
    EXPECT_EQ(scratch.exists(), r.used) << "a file that does not match is removed";
    if (r.used)
      for (int32_t p = 1; p <= kNeq; ++p) EXPECT_EQ(got[2 * (p - 1) + 1], saved[2 * (p - 1) + 1]);
    else
      for (int32_t v : got) EXPECT_EQ(v, 0);
  }
}

TEST(EquationOrderFile, NeverOverAnExistingFileOrOutsideTheScratchDirectory) {
  ScratchDir scratch;
  const std::vector<int32_t> a = table(10);
  std::vector<int32_t> b = table(10);
  // Still a permutation, but position 1 now holds 9 instead of 10, so `got[1]` below tells which
  // write survived.
  std::swap(b[1], b[3]);
  ASSERT_TRUE(write_equation_order(1, 10, 1, 5, 50, a.data()));
  EXPECT_FALSE(write_equation_order(1, 10, 1, 5, 50, b.data()));
  std::vector<int32_t> got(20, 0);
  ASSERT_TRUE(read_equation_order(1, 10, 1, 5, 50, got.data()));
  EXPECT_EQ(got[1], a[1]);
  // Not a permutation: removed and not used.
  std::remove(scratch.path().c_str());
  std::vector<int32_t> bad = table(10);
  // Equation 10 now appears twice and 9 is missing. The writer accepts this; the reader finds it.
  bad[3] = bad[1];
  ASSERT_TRUE(write_equation_order(1, 10, 1, 5, 50, bad.data()));
  // Clears the 10 left by the successful read, so the zero check below is meaningful.
  std::fill(got.begin(), got.end(), 0);
  EXPECT_FALSE(read_equation_order(1, 10, 1, 5, 50, got.data()));
  EXPECT_FALSE(scratch.exists());
  EXPECT_EQ(got[1], 0);
  // A truncated file.
  std::FILE* f = std::fopen(scratch.path().c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("short", f);
  std::fclose(f);
  EXPECT_FALSE(read_equation_order(1, 10, 1, 5, 50, got.data()));
  EXPECT_FALSE(scratch.exists());
  // Without a scratch directory nothing is read or written.
  wv_set_scratch_directory("");
  EXPECT_FALSE(write_equation_order(1, 10, 1, 5, 50, a.data()));
  EXPECT_FALSE(read_equation_order(1, 10, 1, 5, 50, got.data()));
  // A relative name, so this looks where an empty directory setting could have led.
  std::FILE* here = std::fopen("EQNORD.BIN", "rb");
  EXPECT_EQ(here, nullptr) << "nothing in the working directory";
  if (here != nullptr) std::fclose(here);
}
