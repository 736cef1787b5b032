// Stand-ins for the R hooks in the engine tests: console text is collected in
// a string, rstore_ serves records from a table the test fills, and the
// interrupt check answers as the test asks.
#pragma once
#include <string>
#include <vector>

namespace test_hooks {
std::string& console();                           // everything vprt_/fmessage_ printed
std::vector<std::vector<double>>& records();      // data records served by rstore_
// k7vintr_ answers 1 from its (n+1)-th call on (n < 0: never, the default);
// polls() counts its calls since the last reset.
void interrupt_after(long n);
long polls();
void reset();
}  // namespace test_hooks
