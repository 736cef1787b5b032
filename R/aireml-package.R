#' aireml: sparse average-information REML
#'
#' The native entry points are registered and reached through `.Call`;
#' the package's modelling functions build their arguments.
#' @keywords internal
"_PACKAGE"
