library(testthat)
library(aireml)
test_check("aireml")
