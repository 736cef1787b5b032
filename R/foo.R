#' Calls a user-defined variance function
#'
#' The fit calls this before every iteration for each user-defined variance
#' structure: it evaluates `fun(order = ord, kappa = x)` in the global
#' environment and returns the value, a list of the variance matrix and one
#' derivative matrix per parameter.
#'
#' @param fun the user's function (or its name).
#' @param ord the order of the structure.
#' @param x the current values of the structure's parameters.
#' @return the value of the call.
#' @export
foo <- function(fun, ord, x) {
  eval(as.call(list(fun, order = ord, kappa = x)), envir = globalenv())
}
