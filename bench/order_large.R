# Data for bench/order_large.cpp: the structure of the equations of the
# 1e6-animal benchmark (bench/fit-animal-model.R: the same pedigree, records
# and herds, drawn with the same seed and calls) and of the crossed benchmark
# (bench/fit-crossed.R), as 32-bit integer files in <dir>.
#   Rscript bench/order_large.R animal <dir> [animals] [records]
#   Rscript bench/order_large.R crossed <dir> [records] [levels]
# Needs the package installed (the script looks in build/Rlib first).
if (dir.exists("build/Rlib")) .libPaths(c("build/Rlib", .libPaths()))
library(aireml)
source("tests/testthat/helper-pedigree.R")
source("bench/animal-pedigree.R")
args <- commandArgs(TRUE)
what <- args[1]
out <- args[2]
dir.create(out, showWarnings = FALSE, recursive = TRUE)
put <- function(v, name) writeBin(as.integer(v), file.path(out, name), size = 4)
if (what == "animal") {
  na <- if (length(args) >= 3) as.integer(args[3]) else 1000000L
  nrec <- if (length(args) >= 4) as.integer(args[4]) else 800000L
  set.seed(2024)
  ped <- animal_pedigree(na)
  na <- ped$na
  nherd <- ped$nherd
  herd_of <- ped$herd_of
  generation <- ped$generation
  p1 <- ped$p1
  p2 <- ped$p2
  ainv <- .Call(aireml:::C_ainverse, ped_param(p1, p2))
  an <- sort(sample(which(generation >= 2L), nrec))
  put(c(na, nrec, nherd), "dims")
  put(ainv[, 1], "ki")
  put(ainv[, 2], "kj")
  put(an, "an")
  put(herd_of[an], "herd")
} else if (what == "crossed") {
  n <- if (length(args) >= 3) as.integer(args[3]) else 1000000L
  nl <- if (length(args) >= 4) as.integer(args[4]) else 1000L
  set.seed(25)
  a <- factor(sample(nl, n, TRUE))
  b <- factor(sample(nl, n, TRUE))
  ab <- factor(paste(a, b))
  put(c(n, nlevels(a), nlevels(b), nlevels(ab)), "dims")
  put(as.integer(a), "a")
  put(as.integer(b), "b")
  put(as.integer(ab), "ab")
} else {
  stop("the first argument is animal or crossed")
}
