// Number formats of the iteration trace.
#include <gtest/gtest.h>

#include "trace_format.h"

using tamzel_r::format;
using tamzel_r::xfmt;

TEST(TraceFormat, ConversionBySize) {
  const struct {
    double x;
    const char* want;
  } cases[] = {{-1234.5, "%13.3f"}, {1.000001, "%13.1f"}, {0.5, "%13.6f"},   {2e6, "%13.6g"},
               {0.0, "%13.6g"},     {0.001, "%13.6g"},  {0.0015, "%13.8f"}, {123456.0, "%13.1f"},
               {50000.0, "%13.2f"}, {10.5, "%13.4f"},   {1.5, "%13.5f"},    {0.05, "%13.7f"}};
  for (const auto& c : cases) EXPECT_EQ(xfmt(c.x), c.want) << c.x;
}

TEST(TraceFormat, LineFormat) {
  EXPECT_EQ(format(-1234.5, 0.5), "%2d %13.3f %13.6f %6d %s %6.1f");
}
