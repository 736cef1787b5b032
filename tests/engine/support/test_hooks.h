// Stand-ins for the R hooks in the engine tests: console text is collected in
// a string, and rstore_ serves records from a table the test fills.
#pragma once
#include <string>
#include <vector>

namespace test_hooks {
std::string& console();                           // everything vprt_/fmessage_ printed
std::vector<std::vector<double>>& records();      // data records served by rstore_
void reset();
}  // namespace test_hooks
