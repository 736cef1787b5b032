// Fault code -> message table: every rule, its boundaries and its order.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "boundary/fault_messages.h"

namespace {

// One expected pair; text must equal the whole message, not just its start.
struct Case {
  int code;
  const char* text;
};

// Each range of codes appears with both its ends, so a limit moved by one fails: 300001 still
// means Poisson data, 300000 already binary data. Some single codes have their own text inside a
// wider range and must win over it: 3015 differs, while 3016 and 3014 keep the range's text. The
// negative codes show that the sign is not dropped, since -3015 does not give the message of 3015.
const Case kCases[] = {
    {INT_MAX, "Invalid Poisson data"},
    {300001, "Invalid Poisson data"},
    {300000, "Invalid binary data"},
    {200001, "Invalid binary data"},
    {200000, "Out of memory absorbing"},
    {100001, "Out of memory absorbing"},
    {100000, "Failed forming R scores: Increase memory?"},
    {3901, "Failed forming R scores: Increase memory?"},
    {3900, "Failed forming G scores: Increase memory?"},
    {3016, "Failed forming G scores: Increase memory?"},
    {3015, "XFA structures can only be used cross I for now"},
    {3014, "Failed forming G scores: Increase memory?"},
    {3000, "Failed forming G scores: Increase memory?"},
    {2999, "PROGRAM failed in AIDGGI"},
    {2131, "PROGRAM failed in AIDGGI"},
    {2130, "No or Negative residual variation"},
    {2129, "PROGRAM failed in AIDGGI"},
    {2001, "PROGRAM failed in AIDGGI"},
    {2000, "Variance structure is not positive definite"},
    {1006, "Variance structure is not positive definite"},
    {1005, "Correlation structure is not positive definite"},
    {1001, "Correlation structure is not positive definite"},
    {1000, "Tamzel failed in ABSorption: Send job to Quelda"},
    {500, "Tamzel failed in ABSorption: Send job to Quelda"},
    {499, "Tamzel failed in AIABS: Increase memory?"},
    {400, "Tamzel failed in AIABS: Increase memory?"},
    {399, "Tamzel failed while processing the Pedigree"},
    {333, "Tamzel failed to build MME (XXG); try increasing 'workspace'."},
    {332, "Tamzel failed while processing the Pedigree"},
    {315, "Tamzel failed to form XFA factors (XXF)"},
    {300, "Tamzel failed while processing the Pedigree"},
    {299, "PROGRAMMING error AIXDWX"},
    {281, "PROGRAMMING error AIXDWX"},
    {280, "Residual Variance is Zero"},
    {279, "PROGRAMMING error AIXDWX"},
    {130, "PROGRAMMING error AIXDWX"},
    {129, "PROGRAMMING error K7VVRW (aigetr)"},
    {111, "PROGRAMMING error K7VVRW (aigetr)"},
    {110, "PROGRAMMING error"},
    {101, "PROGRAMMING error"},
    {100, "Prediction error"},
    {51, "Prediction error"},
    {50, "Failed ordering equations. Increase workspace"},
    {45, "Failed ordering equations. Increase workspace"},
    {44, "Variance structure does not match data"},
    {43, "Failed ordering equations. Increase workspace"},
    {10, "Failed ordering equations. Increase workspace"},
    {9, "Increase workspace or restructure the model"},
    {8, "Failed ordering equations. Increase workspace"},
    {7, "Failed ordering equations. Increase workspace"},
    {6, "Insufficient workspace."},
    {5, "Inconsistent correlated factors"},
    {4, "Failed to process MYOWNGDG files"},
    {3, "Negative Sum of Squares"},
    {2, "Pedigree factor has wrong size"},
    {1, "Unhandled exception"},
    {0, "Unhandled exception"},
    {-1, "Unhandled exception"},
    {-3015, "Unhandled exception"},
    {INT_MIN, "Unhandled exception"},
};

TEST(FaultMessages, EveryRuleAndBoundary) {
  // Many codes share a text, so a failure also prints the code to identify the row.
  for (const Case& c : kCases)
    EXPECT_EQ(std::string(tamzel_r::fault_message(c.code)), c.text) << "code " << c.code;
}

// The second argument is the structure number, which decides the wording where one code serves
// several structures. By code alone, 1010 and 1015 fall in the range 1006 to 2000 and read
// "Variance structure is not positive definite".
TEST(FaultMessages, FaultsSharedByMaternAndFactorAnalyticStructures) {
  using tamzel_r::structure_fault_message;
  const std::string matern = structure_fault_message(1010, 6);
  const std::string fa = structure_fault_message(1010, 10);
  EXPECT_NE(matern, fa);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(matern.rfind("Matern correlation could not be formed", 0), 0u);
  // Here the sign of the code makes no difference, unlike in fault_message, where negative codes
  // are unhandled exceptions.
  EXPECT_EQ(std::string(structure_fault_message(-1010, 6)), matern);
  EXPECT_EQ(fa.rfind("Factor analytic structure cannot be formed", 0), 0u);
  // Structures 10 and 13 share one text, compared in full.
  EXPECT_EQ(std::string(structure_fault_message(1010, 13)), fa);
  // Any other structure or code keeps the code's own message.
  EXPECT_EQ(std::string(structure_fault_message(1010, 0)), tamzel_r::fault_message(1010));
  // Structure 6 alone does not select the Matern text; the code must match too.
  EXPECT_EQ(std::string(structure_fault_message(1006, 6)), tamzel_r::fault_message(1006));
  EXPECT_EQ(std::string(structure_fault_message(1015, 15)).rfind(
                "Extended factor analytic structure cannot be formed", 0),
            0u);
  // The same code with structure 0 falls back to the general text, so 1015 needs its structure
  // number to get the extended wording.
  EXPECT_EQ(std::string(structure_fault_message(1015, 0)), tamzel_r::fault_message(1015));
}

}  // namespace
