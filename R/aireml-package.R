#' aireml: sparse average-information REML
#'
#' The package offers the library's native entry points, registered and
#' reached through `.Call`; it has no modelling functions of its own: R code
#' outside it builds their arguments and reads the lists they return.
#' @keywords internal
"_PACKAGE"
