# Input errors of the fit set-up: each ends the call with an R error whose text
# names what is wrong, and R goes on working.

without <- function(x, name) {
  x[name] <- list(NULL)
  x
}
set_attr <- function(args, name, value) {
  attr(args$model_frame, name) <- value
  args
}
edit_attr <- function(args, name, f) set_attr(args, name, f(attr(args$model_frame, name)))
edit_opt <- function(args, ...) {
  args$aiOptions[names(list(...))] <- list(...)
  args
}
# Factor A (model factor 3) as a level-subset term over element 1 of `Subset`
# with a table of three levels.
as_subset_term <- function(args) {
  inter <- args$tamInter$inter
  inter[9:12] <- c(-27L, 1L, inter[11], 3L)
  args$tamInter$inter <- inter
  args
}
edit_terms <- function(args, ...) {
  args$tamInter[names(list(...))] <- list(...)
  args
}

error_cases <- list(
  # control options
  list("missing key", function(a) edit_opt(a, maxit = NULL),
       "aiOptions: key 'maxit' is missing or empty"),
  list("empty key", function(a) edit_opt(a, workspace = numeric(0)),
       "aiOptions: key 'workspace' is missing or empty"),
  list("mistyped key", function(a) edit_opt(a, maxit = "twenty"),
       "aiOptions: key 'maxit' must be numeric"),
  list("NA integer key", function(a) edit_opt(a, trace = NA_integer_),
       "aiOptions: key 'trace' must not be NA"),
  list("fractional integer key", function(a) edit_opt(a, eqorder = 2.5),
       "aiOptions: key 'eqorder' must hold whole numbers"),
  list("Ftest not integer", function(a) edit_opt(a, Ftest = 0),
       "aiOptions: key 'Ftest' must be an integer vector"),
  list("fail not text", function(a) edit_opt(a, fail = 1L),
       "aiOptions: key 'fail' must be a character string"),
  list("misspelled key", function(a) edit_opt(a, maxiter = 2L),
       "aiOptions: key 'maxiter' is not a control option; did you mean 'maxit'?"),
  list("misspelled step size", function(a) edit_opt(a, stepsize = 0.1),
       "aiOptions: key 'stepsize' is not a control option; did you mean 'step.size'?"),
  list("unknown key far from any", function(a) edit_opt(a, colour = "red"),
       "aiOptions: key 'colour' is not a control option"),
  list("unnamed element", function(a) { a$aiOptions <- c(a$aiOptions, list(3L)); a },
       "aiOptions: element 33 has no name"),
  list("fail misspelled", function(a) edit_opt(a, fail = "hrad"),
       "aiOptions: key 'fail' must be \"hard\" or \"soft\"; it is \"hrad\""),
  list("fail NA", function(a) edit_opt(a, fail = NA_character_),
       "aiOptions: key 'fail' must be \"hard\" or \"soft\"; it is \"NA\""),
  list("constraint letter outside the table", function(a) { a$Gparam$B$variance$con <- "p"; a },
       "Gparam element B element 'con': the constraint letter 'p' is not one of \"P\", \"?\", \"U\", \"F\", \"C\", \"S\", \"B\""),
  # variance-model names: "id", "idv", "str" of a section's variance and "idv"
  # of a component are read; another spelling of one of them is refused
  list("variance model idv2", function(a) { a$Gparam$B$variance$model <- "idv2"; a },
       "Gparam element B element 'variance' field 'model': \"idv2\" is not a variance model name; the names read for a section's variance are \"id\", \"idv\", \"str\" (written exactly so; any other name is taken as the name of a structure)"),
  list("variance model in capitals", function(a) { a$Rparam$R$variance$model <- "IDV"; a },
       "Rparam section 1 element 'variance' field 'model': \"IDV\" is not a variance model name"),
  list("variance model with a blank", function(a) { a$Gparam$B$variance$model <- "str "; a },
       "Gparam element B element 'variance' field 'model': \"str \" is not a variance model name"),
  list("component model in capitals", function(a) { a$Rparam$R$units$model <- "IDV"; a },
       "Rparam section 1 element 'units' field 'model': \"IDV\" is not a variance model name; the name read for a component is \"idv\""),
  list("variance model not text", function(a) { a$Gparam$B$variance$model <- 1L; a },
       "Gparam element B element 'variance' field 'model' must be one character string (a variance model name)"),
  list("variance model missing", function(a) { a$Gparam$B$variance$model <- NULL; a },
       "Gparam element B element 'variance' field 'model' is missing"),
  list("scaled identity not idv", function(a) { a$Gparam$B$variance$model <- "id"; a },
       "Gparam element B: a term without a structured component is a scaled identity: the model of its 'variance' must be \"idv\"; it is \"id\""),
  list("random term marked Random", function(a) {
         nw <- a$tamInter$neword; names(nw)[4] <- "Random"; edit_terms(a, neword = nw) },
       "tamInter element 'neword': the name of term 4 is \"Random\"; a random term is named \"random\" or \"random.d\""),
  list("tol with one value", function(a) edit_opt(a, tol = 0L),
       "aiOptions: key 'tol' must hold two values"),
  list("infinite step size", function(a) edit_opt(a, step.size = Inf),
       "aiOptions: key 'step.size' must be finite; it is Inf"),
  list("spline.step without dev", function(a) edit_opt(a, spline.step = list(spl = 0, pol = 0)),
       "aiOptions: key 'spline.step' element 'dev' is missing"),
  list("control list not a list", function(a) { a$aiOptions <- 1:3; a },
       "aiOptions must be a list"),
  list("workspace of no words", function(a) edit_opt(a, workspace = 0),
       "The workspace option must be a positive number of words"),
  list("workspace beyond the 32-bit views", function(a) edit_opt(a, workspace = 4e9),
       "A workspace of 4000000000 words is too large"),
  list("negative aom", function(a) edit_opt(a, aom = -1L),
       "aiOptions: key 'aom' must lie between 0 and 1000000; it is -1"),
  # model frame
  list("model frame not a frame", function(a) { a$model_frame <- 1:3; a },
       "The model frame must be a data frame"),
  list("no traits", function(a) set_attr(a, "traits", NULL),
       "model frame: attribute 'traits' is missing"),
  list("traits without lhs", function(a) edit_attr(a, "traits", function(t) without(t, "lhs")),
       "model frame attribute 'traits': element 'lhs' is missing"),
  list("no Response.col", function(a) set_attr(a, "Response.col", NULL),
       "model frame: attribute 'Response.col' is missing"),
  list("no family", function(a) set_attr(a, "family", NULL),
       "model frame: attribute 'family' is missing"),
  list("family without id", function(a) edit_attr(a, "family", function(f) {
         f[[1]] <- without(f[[1]], "id"); f }),
       "model frame family 1: element 'id' is missing"),
  list("family id NA", function(a) edit_attr(a, "family", function(f) {
         f[[1]]$id <- NA_integer_; f }),
       "model frame family 1 element 'id' must not be NA"),
  list("link given as a name", function(a) edit_attr(a, "family", function(f) {
         f[[1]]$link <- "logit"; f }),
       "model frame family 1 element 'link' must be numeric"),
  list("no dpmv", function(a) set_attr(a, "dpmv", NULL),
       "model frame: attribute 'dpmv' is missing"),
  list("no keep", function(a) set_attr(a, "keep", NULL),
       "model frame: attribute 'keep' is missing"),
  list("keep shorter than the data", function(a) set_attr(a, "keep", 1L),
       "model frame: attribute 'keep' is shorter than the number of records"),
  list("rkeep out of range", function(a) edit_attr(a, "rkeep", function(r) { r[2] <- 99L; r }),
       "model frame: attribute 'rkeep' holds a record number out of range"),
  list("no mbf.env", function(a) set_attr(a, "mbf.env", NULL),
       "Expecting an environment for mbf tables (the model frame's attribute 'mbf.env' is missing; it must be an environment holding 'mbfAttr' and 'mbFrames')"),
  list("mbf.env a list", function(a) set_attr(a, "mbf.env", list()),
       "Expecting an environment for mbf tables (the model frame's attribute 'mbf.env' is of type list;"),
  list("no mvUnits", function(a) set_attr(a, "mvUnits", NULL),
       "model frame: attribute 'mvUnits' is missing"),
  list("Weights.col beyond the columns", function(a) set_attr(a, "Weights.col", 99L),
       "model frame: attribute 'Weights.col' is not a column number"),
  list("character data column", function(a) {
         a$model_frame$A <- as.character(a$model_frame$A); a },
       "Data column 2 (A) is neither INT nor REAL; coerce to factor?"),
  # model terms
  list("term list without flev", function(a) edit_terms(a, flev = NULL),
       "tamInter: element 'flev' is missing"),
  list("neword naming no factor", function(a) {
         nw <- a$tamInter$neword; nw[2] <- 99L; edit_terms(a, neword = nw) },
       "tamInter element 'neword' holds 99, which is not a factor number (1 to 5)"),
  list("neword without names", function(a) edit_terms(a, neword = unname(a$tamInter$neword)),
       "tamInter element 'neword' must carry one name per term"),
  list("short term records", function(a) edit_terms(a, inter = a$tamInter$inter[1:8]),
       "tamInter element 'inter' has 8 values; at least 20 are needed"),
  list("facnam of the wrong length", function(a) edit_terms(a, facnam = "y"),
       "tamInter element 'facnam' must hold one name per model factor"),
  list("neqd above neq", function(a) edit_terms(a, neqd = 99L),
       "tamInter: 'neq' and 'neqd' must satisfy 1 <= neqd <= neq"),
  list("aov without whichTrm", function(a) {
         aov <- a$tamInter$aov; edit_terms(a, aov = without(aov, "whichTrm")) },
       "tamInter element 'aov': element 'whichTrm' is missing"),
  list("equations without row names", function(a) {
         eq <- a$tamInter$equations; rownames(eq$fixed) <- NULL; edit_terms(a, equations = eq) },
       "tamInter element 'equations' element 'fixed' must have row names"),
  list("last naming no factor", function(a) edit_terms(a, last = list(Z = 2L)),
       "Component Z of last not found in factor names."),
  list("last with four terms", function(a) edit_terms(a, last = list(A = 1L, B = 1L, x = 1L, y = 1L)),
       "At most three terms can be ordered last; 'last' names 4."),
  list("CfacNum naming no factor", function(a) edit_terms(a, CfacNum = 7L),
       "tamInter element 'CfacNum' holds 7, which is not a factor number"),
  list("level table missing", function(a) as_subset_term(a),
       "model frame attribute 'Subset' has no element 1"),
  list("level table shorter than its term", function(a) set_attr(as_subset_term(a), "Subset",
         list(list(Lvls = structure("A1", ilevels = 1:2)))),
       "A level table of the model frame is shorter than its term record says"),
  # residual sections and the other arguments
  list("residual section without size", function(a) {
         a$Rparam$R$variance$size <- NULL; a },
       "Rparam section 1: element 'size' is missing"),
  list("ginverse not a list", function(a) { a$ginverse <- "A"; a }, "ginverse must be a list"),
  list("Gparam not a list", function(a) { a$Gparam <- 1; a }, "Gparam must be a list"),
  list("aiPredict not a list", function(a) { a$aiPredict <- 0L; a }, "aiPredict must be a list")
)

test_that("every input error gives its R error and R goes on", {
  good <- run_aidata(fixture_aidata())
  for (cs in error_cases) {
    args <- cs[[2]](fixture_aidata())
    err <- tryCatch({ run_aidata(args); NULL }, error = function(e) conditionMessage(e))
    expect_false(is.null(err), label = cs[[1]])
    if (!is.null(err))
      expect_true(startsWith(err, cs[[3]]), label = paste0(cs[[1]], ": got '", err, "'"))
    # The next fit starts afresh: nothing of the failed call is left over.
    expect_identical(run_aidata(fixture_aidata()), good, label = cs[[1]])
  }
})

test_that("a level table that fits is taken", {
  a <- set_attr(as_subset_term(fixture_aidata()), "Subset",
                list(list(Lvls = structure("A1", ilevels = c(1L, 2L, 3L)))))
  r <- run_aidata(a)
  expect_length(r, 34L)
  expect_identical(a$tamInter$inter[10], 1L)  # the term record passed in is not rewritten
})


test_that("a workspace the process cannot have is the allocation error", {
  # In a child R whose address space is capped below the 8 GB asked for.
  out <- capped_child(c("a <- fixture_aidata(); a$aiOptions$workspace <- 1e9",
                        "cat(tryCatch({ run_aidata(a); 'no error' }, error = conditionMessage))"),
                      4000000)
  expect_true(any(grepl("Main workspace allocation failed!", out, fixed = TRUE)),
              label = paste(out, collapse = "\n"))
})
