// Number formats of the iteration trace.  Free of R so that the engine tests
// cover them.
#pragma once
#include <string>

namespace tamzel_r {

// A printf conversion of width 13 with as many decimals as the size of x
// allows.
std::string xfmt(double x);
// The format of a trace line whose first values are a and b: iteration,
// the two values, degrees of freedom, time of day and processor seconds.
std::string format(double a, double b);
// The trace line that format() describes, written with literal printf
// formats only: iteration nit, values a and b under the conversions of form,
// degrees of freedom, time of day and processor seconds.
std::string trace_text(const std::string& form, int nit, double a, double b, int nedf,
                       const std::string& when, double cpu);

}  // namespace tamzel_r
