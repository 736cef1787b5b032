#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "services/services.h"
#include "test_hooks.h"

namespace {

// Numbers written in numeric fields (things that parse as doubles and hold an
// exponent) and the plain tokens of the console text.
int count_fields(const std::string& text) {
  std::istringstream in(text);
  int n = 0;
  for (std::string tok; in >> tok;)
    if (tok.find('E') != std::string::npos) ++n;
  return n;
}

std::vector<std::string> tokens(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string tok; in >> tok;) out.push_back(tok);
  return out;
}

void fresh_console() {
  test_hooks::reset();
  units_set_file_output(false);
}

TEST(OutputUtilities, Zeroing) {
  struct Case {
    int64_t n;
    int zeros;
  };
  for (const Case& c : {Case{0, 0}, Case{-3, 0}, Case{1, 1}, Case{12, 12}, Case{13, 13}, Case{40, 40}}) {
    std::vector<double> a(50, 7.0), b(50, 7.0);
    k7vzro_(a.data(), static_cast<int32_t>(c.n));
    k7vzr8_(b.data(), c.n);
    for (int k = 0; k < 50; ++k) {
      EXPECT_EQ(a[k], k < c.zeros ? 0.0 : 7.0) << c.n;
      EXPECT_EQ(b[k], k < c.zeros ? 0.0 : 7.0) << c.n;
    }
  }
}

TEST(OutputUtilities, ProgressLine) {
  fresh_console();
  const std::string text(1023, 'x');
  k7vtme_(19, text.c_str(), 1023);
  EXPECT_EQ(test_hooks::console(), text + " 00:00:00\n");
  fresh_console();
  const std::string longer(1500, 'y');
  k7vtme_(19, longer.c_str(), 1500);  // cut to the buffer, NUL included
  EXPECT_EQ(test_hooks::console(), std::string(1023, 'y') + " 00:00:00\n");
  fresh_console();
  k7vtme_(19, " SSP formed   ", 14);
  EXPECT_EQ(test_hooks::console(), " SSP formed    00:00:00\n");
}

TEST(OutputUtilities, VectorListings) {
  std::vector<double> x(200);
  for (int k = 0; k < 200; ++k) x[k] = k + 1;
  struct Case {
    int32_t n;
    int values;
  };
  for (const Case& c : {Case{200, 91}, Case{91, 91}, Case{5, 5}, Case{1, 1}}) {
    fresh_console();
    k7vplt_(" GV LDL   extra", x.data(), c.n, 19, 15);
    const std::string out = test_hooks::console();
    EXPECT_EQ(count_fields(out), c.values) << c.n;
    const auto t = tokens(out);
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(std::stod(t[0]), 1.0);  // x(1), then the label cut to 10 characters
    EXPECT_EQ(t[1], "GV");
    EXPECT_EQ(t[2], "LDL");
    EXPECT_EQ(out.find("extra"), std::string::npos);
    if (c.values > 1) {
      EXPECT_EQ(std::stod(t.back()), c.values);
    }
  }

  fresh_console();
  k7vpdpv_("dvec", x.data(), 200, 19, 50, 4);
  EXPECT_EQ(count_fields(test_hooks::console()), 50);
  std::vector<double> big(800, 1.0);
  fresh_console();
  k7vpdpv_("big", big.data(), 800, 19, 900, 3);
  EXPECT_EQ(count_fields(test_hooks::console()), 700);

  std::vector<int32_t> ix(800);
  for (int k = 0; k < 800; ++k) ix[k] = k + 1;
  fresh_console();
  k7vpiv_("keys", ix.data(), 30, 19, 800, 4);
  auto t = tokens(test_hooks::console());
  ASSERT_EQ(t.size(), 2u + 30u);
  EXPECT_EQ(t[0], "Vector");
  EXPECT_EQ(t[1], "keys");
  EXPECT_EQ(t.back(), "30");
  fresh_console();
  k7vpiv_("keys", ix.data(), 800, 19, 800, 4);
  EXPECT_EQ(tokens(test_hooks::console()).size(), 2u + 700u);
}

// A store of three equations: a dense block of order 1 and two linked rows.
TEST(OutputUtilities, StoreDump) {
  // x: dense block (1 word), then node values: node 1 header of equation 2,
  // node 2 header of equation 3, nodes 3.. the rest.
  const std::vector<double> x = {9.5, 1.25, 2.5, 4.0, 3.0, 6.0};
  // (column, next) pairs: row 2 = node 1 (col 1) -> node 3 (col 2); row 3 =
  // node 2 (col 1) -> node 4 (col 2) -> node 5 (col 3).
  const std::vector<int32_t> links = {1, 3, 1, 4, 2, 0, 2, 5, 3, 0};
  fresh_console();
  k7vpll_(" SSPD ", x.data(), 1, links.data(), 1, 3, 0, 19, 6);
  const auto t = tokens(test_hooks::console());
  const std::vector<std::string> expected_ints = {"Row", "2", "1", "2", "Row", "3", "1", "2", "3"};
  std::vector<std::string> ints;
  for (const auto& s : t)
    if (s.find('E') == std::string::npos && s != "SSPD") ints.push_back(s);
  EXPECT_EQ(ints, expected_ints);
  EXPECT_EQ(count_fields(test_hooks::console()), 1 + 2 + 3);

  // The same rows on the pivot-row stack: capacity 8, row starts in word 2 of
  // pairs 8 - 3 + e; each row from its start downwards, column 1 first.
  std::vector<double> sx(1 + 8, 0.0);
  std::vector<int32_t> stack(16, 0);
  auto put = [&](int pos, int col, double v) {
    stack[2 * (pos - 1)] = col;
    sx[pos] = v;
  };
  put(8, 1, 1.25);
  put(7, 2, 4.0);  // row 2: positions 8, 7
  put(6, 1, 2.5);
  put(5, 2, 3.0);
  put(4, 3, 6.0);  // row 3: positions 6, 5, 4
  stack[2 * (8 - 3 + 2 - 1) + 1] = 8;
  stack[2 * (8 - 3 + 3 - 1) + 1] = 6;
  fresh_console();
  k7vpll_(" INVD ", sx.data(), 1, stack.data(), 1, 3, 8, 19, 6);
  ints.clear();
  for (const auto& s : tokens(test_hooks::console()))
    if (s.find('E') == std::string::npos && s != "INVD") ints.push_back(s);
  EXPECT_EQ(ints, expected_ints);
}

}  // namespace
