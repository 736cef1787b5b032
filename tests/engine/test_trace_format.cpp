// Number formats of the iteration trace.
#include <gtest/gtest.h>

#include "fit/trace_format.h"

#include <cstdio>
#include <string>

using tamzel_r::format;
using tamzel_r::trace_text;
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

// The line written with literal formats equals printf under the built format,
// for values taking every conversion xfmt gives.
TEST(TraceFormat, LineTextEqualsTheBuiltFormat) {
  const double values[] = {-1234.5, 1.000001, 0.5, 2e6, 0.0, 0.0015, 123456.0, 50000.0, 10.5, 1.5,
                           0.05, -3.25e-7, 987654.321};
  for (double a : values)
    for (double b : values) {
      const std::string form = format(a, b);
      char want[256];
      std::snprintf(want, sizeof want, form.c_str(), 12, a, b, 345, "10:11:12", 6.25);
      EXPECT_EQ(trace_text(form, 12, a, b, 345, "10:11:12", 6.25), want) << form;
    }
}
