// Workspace size arithmetic and space checks: 64-bit sizes, no wrapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "setup/workspace_layout.h"
#include "zeroed_buffer.h"

using namespace tamzel_r;

namespace {

TEST(WorkspaceLayout, WorkspaceWords) {
  struct Case {
    double words;
    std::uint64_t lenx;
    bool ok;
  };
  const Case cases[] = {
      {1000.0, 1000, true},
      {1000.9, 1000, true},  // truncated
      {1.0, 1, true},
      {static_cast<double>(kMaxWorkspaceWords), static_cast<std::uint64_t>(kMaxWorkspaceWords), true},
      {static_cast<double>(kMaxWorkspaceWords) + 1, 0, false},
      {4e9, 0, false},  // would overflow the 32-bit views
      {0.0, 0, false},
      {-5.0, 0, false},
      {std::nan(""), 0, false},
      {std::numeric_limits<double>::infinity(), 0, false},
  };
  for (const Case& c : cases) {
    std::uint64_t lenx = 77;
    std::string msg = workspace_words(c.words, lenx);
    EXPECT_EQ(msg.empty(), c.ok) << c.words << ": " << msg;
    EXPECT_EQ(lenx, c.lenx) << c.words;
  }
}

TEST(WorkspaceLayout, DesignSpace) {
  EXPECT_EQ(design_space_check(333, 1000), "");
  EXPECT_EQ(design_space_check(334, 1000),
            "Insufficient memory; workspace is approx 0.008Mb, suggest 0.016032Mb\n");
  // 3 x lyxz past 2^31 must not wrap into a small number.
  EXPECT_NE(design_space_check(1000000000, 1073741823), "");
}

TEST(WorkspaceLayout, EngineAreaStart) {
  EXPECT_EQ(engine_area_start(10, 100), 117);
  EXPECT_EQ(engine_area_start(11, 100), 118);  // 118.5 truncated
  EXPECT_EQ(engine_area_start(2000000000, 0), 3000000002LL);
}

TEST(WorkspaceLayout, EquationSpace) {
  const std::string msg = "Not enough space: set workspace option\n";
  // neq x lbin + lxbase + 2 lssp against kdbase
  EXPECT_EQ(equation_space_check(10, 4, 100, 21, 182), "");
  EXPECT_EQ(equation_space_check(10, 4, 100, 21, 181), msg);
  EXPECT_EQ(equation_space_check(100000, 100000, 0, 0, 1073741822), msg);  // 1e10 words
}

TEST(WorkspaceLayout, EngineSpace) {
  const std::string msg = "Insufficient memory - use options()$workspace\n";
  EXPECT_EQ(engine_space_check(1000, 900, 200), "");
  EXPECT_EQ(engine_space_check(1000, 900, 201), "");  // 201 / 2 = 100 words: enough
  EXPECT_EQ(engine_space_check(1000, 900, 202), msg);
}

TEST(WorkspaceLayout, KenwardRogerArea) {
  // 2 nfactd + lssp (ngamma - nfactd + 3), lssp = neqd (neqd + 1) / 2
  EXPECT_EQ(kenward_roger_words(3, 6, 5), 6 + 21 * 5);
  EXPECT_EQ(kenward_roger_words(0, 1, 0), 3);
  EXPECT_EQ(kenward_roger_words(5, 6, 0), -1);
  // 499 dense equations and 2000 parameters pass 2^31 in 32-bit arithmetic.
  const std::int64_t big = kenward_roger_words(10, 60000, 2000);
  EXPECT_EQ(big, 20 + static_cast<std::int64_t>(60000) * 60001 / 2 * 1993);
  EXPECT_NE(table_growth_check(10, big, "Kenward-Roger work area"), "");
}

TEST(WorkspaceLayout, ScoreAreaAndGrowth) {
  EXPECT_EQ(score_words(0), 0);
  EXPECT_EQ(score_words(3), 6 + 9);
  EXPECT_EQ(table_growth_check(1, 10, "x"), "");
  EXPECT_EQ(table_growth_check(kMaxTableLength - 5, 5, "x"), "");
  EXPECT_NE(table_growth_check(kMaxTableLength - 5, 6, "x"), "");
  EXPECT_NE(table_growth_check(1, -1, "x"), "");
}

TEST(WorkspaceLayout, WorkspaceBufferReadsAsZeros) {
  ZeroedBuffer x;
  EXPECT_EQ(x.size(), 0u);
  // Large enough for fresh pages, then a smaller buffer after writes.
  for (const std::size_t n : {std::size_t(1) << 20, std::size_t(1000)}) {
    x.reset(n);
    ASSERT_EQ(x.size(), n);
    ASSERT_NE(x.data(), nullptr);
    for (std::size_t i = 0; i < n; i += 997) EXPECT_EQ(x[i], 0.0) << i;
    EXPECT_EQ(x[n - 1], 0.0);
    for (double& v : x) v = 1.5;
  }
  x.reset(0);
  EXPECT_EQ(x.size(), 0u);
  // A size that cannot be had (2^60 bytes, beyond the address space) is
  // bad_alloc, which the fit turns into its allocation message.
  x.reset(10);
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer stops on an impossible allocation";
#endif
  EXPECT_THROW(x.reset(std::size_t(1) << 57), std::bad_alloc);
  EXPECT_EQ(x.size(), 0u);
  EXPECT_EQ(x.data(), nullptr);
}

}  // namespace
