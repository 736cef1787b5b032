# ASSOCIATE lists with a crossed entry: blocks numbered 1 .. 3 within sites
# (fewer levels than the sites before them), so that the entry stands for
# the site-by-block combination.  Every statement's predicted values are
# the mean of the data's leaves (plots, or site-by-block cells) under the
# weights that the association gives them: the leaves of each combination
# present in the data count equally, within a classified or stepped level,
# and a classified crossed entry keeps the combinations that hold its level.
# The model's terms evaluated at those weights give the weighted mean of
# the leaves' means, which a dense computation in R forms from lm's leaf
# means and their covariance (and emmeans where it has the average).

skip_if_not_installed("emmeans")

# Plots numbered across the trial, nested in sites (and regions) and blocks
# numbered within sites; `blocks` and `nplot` per site.  Two to three
# records per plot.
plot_trial <- function(blocks, nplot, seed) {
  set.seed(seed)
  cells <- do.call(rbind, lapply(seq_along(blocks), function(s)
    data.frame(Site = s, Block = blocks[[s]], np = nplot[[s]])))
  pl <- do.call(rbind, lapply(seq_len(nrow(cells)), function(i)
    data.frame(Site = cells$Site[i], Block = cells$Block[i], k = seq_len(cells$np[i]))))
  pl$Plot <- seq_len(nrow(pl))
  pl$Region <- (pl$Site + 1) %/% 2
  d <- pl[rep(pl$Plot, times = 2 + pl$Plot %% 2), c("Region", "Site", "Block", "Plot")]
  d$y <- round(10 + d$Site + 0.5 * d$Block + rnorm(nrow(pl))[d$Plot] + rnorm(nrow(d), 0, 0.3), 3)
  for (v in c("Region", "Site", "Block", "Plot")) d[[v]] <- factor(d[[v]])
  list(pl = pl, d = d)
}

# A request whose ASSOCIATE list has the groups `first` and `second` (the
# first group may be empty).
associate_request <- function(a, factors, statements, first, second) {
  req <- predict_request(a, factors, statements)
  req$nptabl[9] <- length(req$ivals) + 1L
  req$ivals <- c(req$ivals, 10L * length(first) + length(second), match(c(first, second), factors))
  req
}

# Equal weights over the leaves x marks (none when it marks none).
eq <- function(x) if (any(x)) x / sum(x) else 0 * x

expect_emmeans <- function(fit, req, ip, e, label) {
  s <- summary(e)
  got <- predicted_table(fit, req, ip)
  expect_equal(unname(got[, 1]), s$emmean, tolerance = 1e-6, label = label)
  expect_equal(unname(got[, 2]), s$SE, tolerance = 1e-4, label = label)
}

# The predicted values of statement ip are W times the leaf means mu (W one
# row per value, one column per leaf), their standard errors those of W mu.
# Rows of W that are all 0 are cells the data do not hold: not estimable.
expect_leaf_means <- function(fit, req, ip, W, mu, V, label) {
  got <- predicted_table(fit, req, ip)
  expect_equal(nrow(got), nrow(W), label = label)
  held <- rowSums(W) > 0
  expect_equal(unname(got[held, 1]), drop(W[held, , drop = FALSE] %*% mu), tolerance = 1e-6, label = label)
  expect_equal(unname(got[held, 2]), sqrt(diag(W[held, , drop = FALSE] %*% V %*% t(W[held, , drop = FALSE]))),
               tolerance = 1e-4, label = label)
  expect_true(all(got[!held, 2] == 1e37), label = label)
}

test_that("a crossed entry followed by an entry nested in its combinations", {
  # Site, Block (crossed), Plot in one group.
  tr <- plot_trial(list(1:2, 2:3, c(1, 3), 1:3), list(c(2, 1), c(1, 2), c(2, 2), c(1, 1, 2)), 4)
  pl <- tr$pl
  np <- nrow(pl)
  a <- fixture_terms(tr$d, "y", list("Site", "Block", c("Block", "Site"), "Plot"))
  w <- c(0.2, 0.3, 0.5)
  req <- associate_request(a, c("Site", "Block", "Plot"), list(
    list(classify = list(Site = 1:4)),
    list(classify = list()),
    list(classify = list(Plot = 1:np)),
    list(classify = list(Block = 1:3)),
    list(classify = list(Site = 1:4, Block = 1:3)),
    list(classify = list(Block = 1:3, Plot = 1:np)),
    list(classify = list(Site = 1:4), weights = list(Block = w)),
    list(classify = list(), weights = list(Block = w))), NULL, c("Site", "Block", "Plot"))
  a$aiPredict <- req
  out <- utils::capture.output(fit <- run_aidata(a), type = "message")
  m <- lm(y ~ Plot - 1, tr$d)
  mu <- coef(m)
  V <- vcov(m)
  # Averaged with weights, a block takes its weight (scaled to the blocks of
  # the classified site, or to all blocks), shared by its plots equally.
  by_block <- function(keep) {
    held <- unique(pl$Block[keep])
    n <- ave(as.numeric(keep), pl$Block, FUN = sum)  # the block's plots kept
    ifelse(keep, w[pl$Block] / sum(w[held]) / n, 0)
  }
  W <- list(
    t(sapply(1:4, function(s) eq(pl$Site == s))),               # a site: its plots
    t(eq(rep(1, np))),                                           # every plot
    diag(np),                                                    # a plot
    t(sapply(1:3, function(b) eq(pl$Block == b))),              # a block: its plots in every site
    t(sapply(1:12, function(i) eq(pl$Site == (i - 1) %/% 3 + 1 & pl$Block == (i - 1) %% 3 + 1))),
    diag(np)[rep(1:np, 3), ],                                    # a plot, at its own block
    t(sapply(1:4, function(s) by_block(pl$Site == s))),
    t(by_block(rep(TRUE, np))))
  for (ip in seq_along(W))
    expect_leaf_means(fit, req, ip, W[[ip]], mu, V, paste("statement", ip))
})

test_that("a crossed entry that begins the second group is crossed with the first group's last entry", {
  # (Site) then (Block, Plot), and (Region, Site) then (Block, Plot): the
  # second group's crossed entry Block stands for Site x Block; four plots
  # in every site, so the two groups' weights agree.
  tr <- plot_trial(list(1:2, 1:3, c(1, 3), 2:3), list(c(2, 2), c(1, 1, 2), c(3, 1), c(2, 2)), 5)
  pl <- tr$pl
  np <- nrow(pl)
  m <- lm(y ~ Plot - 1, tr$d)
  mu <- coef(m)
  V <- vcov(m)
  variants <- list(
    list(first = "Site", terms = list("Site", "Block", c("Block", "Site"), "Plot")),
    list(first = c("Region", "Site"), terms = list("Region", "Site", "Block", c("Block", "Site"), "Plot")))
  for (v in variants) {
    a <- fixture_terms(tr$d, "y", v$terms)
    st <- list(list(classify = list(Plot = 1:np)), list(classify = list(Site = 1:4)),
               list(classify = list()), list(classify = list(Block = 1:3)))
    W <- list(diag(np), t(sapply(1:4, function(s) eq(pl$Site == s))), t(eq(rep(1, np))),
              t(sapply(1:3, function(b) eq(pl$Block == b))))
    if (length(v$first) == 2) {
      st <- c(st, list(list(classify = list(Region = 1:2)), list(classify = list(Region = 1:2, Block = 1:3))))
      W <- c(W, list(t(sapply(1:2, function(r) eq(pl$Region == r))),
                     t(sapply(1:6, function(i) eq(pl$Region == (i - 1) %/% 3 + 1 & pl$Block == (i - 1) %% 3 + 1)))))
    }
    factors <- c(if (length(v$first) == 2) "Region", "Site", "Block", "Plot")
    req <- associate_request(a, factors, st, v$first, c("Block", "Plot"))
    a$aiPredict <- req
    out <- utils::capture.output(fit <- run_aidata(a), type = "message")
    for (ip in seq_along(W))
      expect_leaf_means(fit, req, ip, W[[ip]], mu, V, paste(length(v$first), "first, statement", ip))
  }
})

test_that("a crossed entry classified with an entry other than the one before it", {
  # Region, Site, Block (crossed) in one group: a region and a block take
  # the sites of the region that hold the block, equally; with weights on
  # Block, a region's blocks by their weights scaled to the region's blocks.
  # Region 1 holds blocks 1 and 2 only.
  tr <- plot_trial(list(1:2, 1:2, c(1, 3), 2:3), list(c(1, 2), c(2, 1), c(2, 1), c(1, 3)), 6)
  d <- tr$d
  d$SB <- factor(paste(d$Site, d$Block))
  cells <- unique(data.frame(Region = as.integer(d$Region), Site = as.integer(d$Site),
                             Block = as.integer(d$Block), SB = d$SB))
  cells <- cells[match(levels(d$SB), cells$SB), ]
  m <- lm(y ~ SB - 1, d)
  mu <- coef(m)
  V <- vcov(m)
  a <- fixture_terms(d, "y", list("Region", "Site", "Block", c("Block", "Site")))
  w <- c(0.5, 0.2, 0.3)
  req <- associate_request(a, c("Region", "Site", "Block"), list(
    list(classify = list(Region = 1:2, Block = 1:3)),
    list(classify = list(Region = 1:2)),
    list(classify = list(Region = 1:2), weights = list(Block = w))), NULL, c("Region", "Site", "Block"))
  a$aiPredict <- req
  out <- utils::capture.output(fit <- run_aidata(a), type = "message")
  in_region <- function(r) {
    keep <- cells$Region == r
    held <- unique(cells$Block[keep])
    n <- ave(as.numeric(keep), cells$Block, FUN = sum)  # the block's cells in the region
    ifelse(keep, w[cells$Block] / sum(w[held]) / n, 0)
  }
  W <- list(t(sapply(1:6, function(i) eq(cells$Region == (i - 1) %/% 3 + 1 & cells$Block == (i - 1) %% 3 + 1))),
            t(sapply(1:2, function(r) eq(cells$Region == r))),
            t(sapply(1:2, in_region)))
  for (ip in seq_along(W))
    expect_leaf_means(fit, req, ip, W[[ip]], mu, V, paste("statement", ip))
})

test_that("a crossed entry averaged with weights of its levels equals emmeans with the same weights", {
  # Blocks numbered within sites, no other entry: within a classified site
  # emmeans averages the site's blocks by the weights (the blocks a site
  # does not hold are not estimable and take weight 0); over all sites it
  # weights the flat means of the blocks (each over the sites holding it).
  set.seed(9)
  blocks <- list(1:2, 2:3, c(1, 3), 1:3)
  d <- do.call(rbind, lapply(1:4, function(s) data.frame(Site = s, Block = rep(blocks[[s]], each = 3))))
  d$Site <- factor(d$Site)
  d$Block <- factor(d$Block)
  d$SB <- factor(paste(d$Site, d$Block))
  d$y <- 10 + as.numeric(d$Site) + 0.5 * as.numeric(d$Block) + rnorm(nlevels(d$SB))[as.integer(d$SB)] +
    rnorm(nrow(d), 0, 0.5)
  m <- lm(y ~ Site + Block + Block:Site, d)
  a <- fixture_terms(d, "y", list("Site", "Block", c("Block", "Site")))
  w <- c(0.2, 0.3, 0.5)
  req <- predict_request(a, c("Site", "Block"), list(
    list(classify = list(Site = 1:4), weights = list(Block = w)),
    list(classify = list(), weights = list(Block = w))), associate = c("Site", "Block"))
  a$aiPredict <- req
  out <- utils::capture.output(fit <- run_aidata(a), type = "message")
  held <- table(d$Site, d$Block) > 0
  e <- suppressMessages(emmeans::emmeans(m, ~Site, weights = t(apply(held, 1, function(h) w * h))))
  expect_emmeans(fit, req, 1, e, "a site")
  flat <- suppressMessages(emmeans::emmeans(m, ~Block, weights = "flat"))
  expect_emmeans(fit, req, 2, suppressMessages(emmeans::emmeans(flat, ~1, weights = w)), "all sites")

  # Fewer weights than its levels: the factor weight fault of the Part's
  # averaging rules.
  a$aiPredict <- predict_request(a, c("Site", "Block"), list(
    list(classify = list(Site = 1:4), weights = list(Block = w[1:2]))), associate = c("Site", "Block"))
  warns <- character(0)
  err <- withCallingHandlers(tryCatch({ run_aidata(a); "" }, error = function(e) conditionMessage(e)),
                             warning = function(x) { warns <<- c(warns, conditionMessage(x)); invokeRestart("muffleWarning") })
  expect_identical(err, "Predict terminated.")
  expect_true(any(startsWith(warns, "Predict: Failed to determine factor weight.")))
})

test_that("a list entry that is no model factor, or two stepped entries of one group, end the predictions", {
  # Site, Block, Plot: classifying Site and Plot steps two entries of the
  # group (the crossed Block excepted): the statement is aborted, and the
  # tables of the statements formed end the fit.  A list
  # naming the response, which no term takes as a factor, cannot be set up.
  set.seed(9)
  blocks <- list(1:2, 2:3, c(1, 3), 1:3)
  d <- do.call(rbind, lapply(1:4, function(s) data.frame(Site = s, Block = rep(blocks[[s]], each = 3))))
  d$Site <- factor(d$Site)
  d$Block <- factor(d$Block)
  d$Plot <- factor(rep(seq_len(nrow(d) / 3), each = 3))
  d$y <- 10 + as.numeric(d$Site) + rnorm(nrow(d))
  a <- fixture_terms(d, "y", list("Site", "Block", c("Block", "Site"), "Plot"))
  outcome <- function(a) {
    warns <- character(0)
    err <- withCallingHandlers(tryCatch({ run_aidata(a); "" }, error = function(e) conditionMessage(e)),
                               warning = function(x) { warns <<- c(warns, conditionMessage(x)); invokeRestart("muffleWarning") })
    list(err = err, warns = warns)
  }
  a$aiPredict <- predict_request(a, c("Site", "Block", "Plot"), list(list(classify = list(Site = 1:4, Plot = 1:3)),
                                                                    list(classify = list(Site = 1:4))),
                                 associate = c("Site", "Block", "Plot"))
  o <- outcome(a)
  expect_identical(o$err, "Prediction aborted")
  expect_true(any(grepl("^ Predict !ASSOCIATE qualifier confusion +Plot", o$warns)))
  a$aiPredict <- predict_request(a, c("Site", "y"), list(list(classify = list(Site = 1:4))),
                                 associate = c("Site", "y"))
  o <- outcome(a)
  expect_identical(o$err, "Predict terminated.")
  expect_true(any(startsWith(o$warns, "Predict: Nesting error or failure to set up association.")))
})

test_that("a crossed entry with an entry nested in its combinations at the size of a trial", {
  # 30 sites, each with 2 or 3 of blocks 1 .. 4 (numbered within the site)
  # and 2 to 4 plots a block: some 220 plots and 550 records.
  set.seed(43)
  blocks <- lapply(1:30, function(s) sort(sample(4, sample(2:3, 1))))
  nplot <- lapply(blocks, function(b) sample(2:4, length(b), replace = TRUE))
  tr <- plot_trial(blocks, nplot, 44)
  pl <- tr$pl
  a <- fixture_terms(tr$d, "y", list("Site", "Block", c("Block", "Site"), "Plot"),
                     options = list(pworkspace = 4e6))
  w <- c(0.1, 0.2, 0.3, 0.4)
  req <- associate_request(a, c("Site", "Block", "Plot"), list(
    list(classify = list(Site = 1:30)),
    list(classify = list(Block = 1:4)),
    list(classify = list()),
    list(classify = list(Site = 1:30), weights = list(Block = w))), NULL, c("Site", "Block", "Plot"))
  a$aiPredict <- req
  out <- utils::capture.output(fit <- run_aidata(a), type = "message")
  m <- lm(y ~ Plot - 1, tr$d)
  by_block <- function(keep) {
    held <- unique(pl$Block[keep])
    n <- ave(as.numeric(keep), pl$Block, FUN = sum)
    ifelse(keep, w[pl$Block] / sum(w[held]) / n, 0)
  }
  W <- list(t(sapply(1:30, function(s) eq(pl$Site == s))),
            t(sapply(1:4, function(b) eq(pl$Block == b))),
            t(eq(rep(1, nrow(pl)))),
            t(sapply(1:30, function(s) by_block(pl$Site == s))))
  for (ip in seq_along(W))
    expect_leaf_means(fit, req, ip, W[[ip]], coef(m), vcov(m), paste("statement", ip))
})
