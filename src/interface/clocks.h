// Clocks of the trace and the debug lines.
#pragma once
#include <string>

namespace tamzel_r {
// Processor seconds since the previous call; with reset != 0 restarts at 0.
double etime(int reset);
// The system's ctime text of now (ends with a new line).
std::string stime();
// Time of day as hh:mm:ss.
std::string xtime();
std::string format_time_of_day(int h, int m, int s);
}  // namespace tamzel_r
