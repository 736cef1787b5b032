# The entry points are native routines, not R objects: their help topics are
# written by hand in man/ (aidata.Rd, ainverse.Rd, ...); man/aireml-package.Rd
# and man/foo.Rd follow the comments in R/.
#' aireml: sparse average-information REML
#'
#' The package offers the library's native entry points, registered and
#' reached through `.Call`; it has no modelling functions of its own: R code
#' outside it builds their arguments and reads the lists they return.
#' Each entry has its own topic: the fit [aidata] and its set-up tables
#' [aidata_tables]; the utilities [ainverse], [sortped], [smisg],
#' [spl_knots], [splinek], [tamvgram], [us2fa] and [aimatrix]; [foo]
#' evaluates user-defined variance structures for the fit.
#' @keywords internal
"_PACKAGE"
