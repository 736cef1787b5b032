\name{aidata}
\alias{aidata}
\alias{C_aidata}
\title{Fit a linear or generalized linear mixed model by AI-REML}
\description{
The fit entry of the library: estimates the variance parameters of a linear
mixed model by residual maximum likelihood (REML) with the average-information
(AI) algorithm on sparse mixed-model equations, or of a generalized linear
mixed model through working variates and weights (penalized
quasi-likelihood), and returns every result of the fit in one named list.
It is a native routine, reached through \code{.Call} (there is no R function
of this name); the seven arguments are built by R code outside the package.
The sections below give every element of every argument and of the result;
the examples build complete argument sets for several models.
}
\usage{
\special{.Call(aireml:::C_aidata, model_frame, tamInter, ginverse,
      Rparam, Gparam, aiOptions, aiPredict)}
\special{.Call("aidata", model_frame, tamInter, ginverse, Rparam,
      Gparam, aiOptions, aiPredict, PACKAGE = "aireml")}
}
\arguments{
\item{model_frame}{the data: a data frame with the attributes that describe
  the traits, families, weights and the variance terms (section
  \sQuote{The model frame}).}
\item{tamInter}{the model terms: a list (section \sQuote{Model terms}).}
\item{ginverse}{the known relationship matrices and the marker-effect
  request: a list (section \sQuote{Known matrices}).}
\item{Rparam}{the residual variance structures: a named list of residual
  sections (section \sQuote{Variance structures}).}
\item{Gparam}{the variance structures of the random terms: a named list, one
  element per random term (section \sQuote{Variance structures}).}
\item{aiOptions}{the control options: a named list, every key required
  (section \sQuote{Control options}).}
\item{aiPredict}{the prediction request: a list; \code{npred = 0} asks for
  none (section \sQuote{Prediction request}).}
}
\details{
\strong{Equations and terms.}  The model factors are numbered from 1 in the
order of \code{tamInter$facnam}: first the responses (one per trait), then
every other model factor (terms and the components of interactions).  The
mixed-model equations are numbered from 1: equation 1 is the response, and
the equations of the terms follow in the order of \code{tamInter$neword},
each term owning \code{flev} consecutive equations.  The first \code{neqd}
equations (the response included) form a dense block, the fixed terms that
the Wald table tests; the others are sparse.  The dense terms are listed in
\code{neword} in the reverse of the order in which they are fitted (the
first fitted, usually the intercept, comes last among them), so that the
incremental Wald statistics are those of fitting the terms in turn.

\strong{Parameters.}  The model is fitted either with variance ratios (one
trait and one residual section whose variance is estimated: every random
term's parameter of type 2 is a ratio to the residual variance \code{sigma2},
which is estimated from the residual sum of squares) or with variances
(several traits or sections, or a fixed residual variance; \code{sigma2} is
then 1 or the fixed value).  The parameters are named by the names of their
initial values.

\strong{Log-likelihood.}  \code{loglik} is the REML log-likelihood without
its constant: with \eqn{V} the variance matrix of the data, \eqn{X} the
fixed-effects design and \eqn{P = V^{-1} - V^{-1}X(X'V^{-1}X)^{-1}X'V^{-1}},
\deqn{loglik = -\frac{1}{2}\left(\log|V| + \log|X'V^{-1}X| + y'Py\right),}{
loglik = -0.5 (log|V| + log|X'V^-1 X| + y'Py),}
computed from the sparse equations as
\eqn{-\frac{1}{2}(\log|R| + \log|G| + \log|C| + y'Py)}{-0.5 (log|R| + log|G| + log|C| + y'Py)}
(\eqn{C} the coefficient matrix of the mixed-model equations).  The term
\eqn{-\frac{1}{2}\,nedf\,\log(2\pi)}{-0.5 nedf log(2 pi)} is left out, so
\code{loglik - 0.5 * nedf * log(2 * pi)} is the REML log-likelihood that
other software commonly reports (for instance \code{logLik} of a REML fit of
\pkg{lme4}).  With variance ratios \code{sigma2} is the residual sum of
squares divided by \code{nedf} and the expression is evaluated at that value.
It is the value at the parameters with which the last iteration started;
\code{-1e37} when no iteration completed.

\strong{Failures.}  A fit that does not converge still returns the whole
list, after the warning \dQuote{Log-likelihood not converged}.  Input errors
end the call with an R error that names the argument, element, record or
column; engine faults become an R error or a warning according to
\code{aiOptions$fail}; running out of workspace is always an error that
gives the size of \code{aiOptions$workspace} in words and a size to set.

\strong{Memory.}  After a fit the package holds part of the memory it wrote,
for the next fit of a model of about the same size (on Linux): at most 1 GB,
or a sixteenth of the machine's memory where that is less.  The system may
take it back whenever it runs short; what the next fit does not use is freed
at the end of that fit's iterations, and everything held is freed when the
package is unloaded.
}
\value{
A list of 34 components, in this order (\eqn{n_k} records: the length of
the model frame's \code{keep} attribute, times the traits or thresholds):
\item{gammas}{double: the variance parameters after the last update.
  Positions 1 to the number of terms in \code{neword} are reserved, one per
  term, hold 0 and are named \code{"<NA>"}; the parameters follow, random
  terms first in term order, then the residual sections, each named by the
  name of its initial value.  A parameter of type 2 is a ratio to
  \code{sigma2}: its variance is \code{gammas * sigma2}.}
\item{gammas.type}{integer: the type code of each parameter (see
  \sQuote{Variance structures}); 0 at the reserved positions.}
\item{gammas.con}{integer: the constraint code of each parameter: 1
  positive, 3 unconstrained, 4 fixed, 5 constrained, 6 singular (its row of
  the AI matrix), 7 held at a boundary; 0 at the reserved positions.}
\item{score}{double: the REML scores of the parameters in the AI matrix
  (option \code{score}), named; else \code{NULL}.}
\item{loglik}{double: the REML log-likelihood without its constant (see
  Details).}
\item{coefficients}{double matrix, one row per equation, named by the term
  and level (\code{term_level}, interactions joined by \code{":"}; row 1 the
  response): column \code{bu} the solutions (fixed effects and BLUPs of the
  random effects, on the scale of the response or the linear predictor);
  with option \code{aom} also \code{ginvU} (\eqn{G^{-1}u}) and
  \code{stdCondBlup} (standardized conditional BLUPs).}
\item{vcoeff}{double, one per equation: the diagonal of the inverse
  coefficient matrix, in units of \code{sigma2}: the variance of a fixed
  effect, and the prediction error variance of a random effect, is
  \code{sigma2 * vcoeff}, its standard error \code{sqrt(sigma2 * vcoeff)}
  (0 for a singular equation).}
\item{residuals}{double matrix, \eqn{n_k} rows (\code{NA} for records left
  out): \code{e} the residuals (response minus fitted value, on the working
  scale of a generalized model; the missing-value code -1e-37 for a missing
  response); with option \code{aom} also \code{rinvE} and
  \code{stdCondRes}.}
\item{linear.predictors}{double, \eqn{n_k}: the response (working variate of
  a generalized model) minus the residual, \code{NA} where missing.}
\item{hat}{double, \eqn{n_k}: \code{sigma2} times \eqn{x_i'C^{-1}x_i}{x_i'
  C^-1 x_i} (\eqn{x_i} the record's design row, \eqn{C^{-1}}{C^-1} as in
  \code{vcoeff}), the variance of the record's fitted value; with variance
  ratios \code{hat / sigma2} is the record's leverage.  When the residual
  variance of one section is fixed at a value other than 1 the factor is 1
  instead of \code{sigma2}.}
\item{sigma2}{double: the residual variance (the scale of the ratios): the
  residual sum of squares over \code{nedf} with variance ratios, else 1 or
  the fixed value.}
\item{deviance}{double: minus the deviance of a generalized model (0 for a
  normal model); the console report prints the deviance and the deviance
  over \code{nedf}.}
\item{nedf}{integer: the residual degrees of freedom, records used less the
  rank of the fixed effects.}
\item{ai}{double: the inverse of the average-information matrix over the
  free parameters, the approximate covariance matrix of the estimates on
  the scale they are fitted on (ratios, and for the residual scale its
  relative change), packed (lower triangle by rows) over the \code{nwv}
  parameters of the AI matrix; the positions after its
  \code{nwv (nwv + 1) / 2} values are \code{NA}.  \code{\link{aimatrix}}
  rescales it to variances.}
\item{nwv}{integer: the number of parameters in the AI matrix.}
\item{noeff}{integer, per term (named): the number of effects (non-singular
  equations) the term adds; \code{NA} for terms outside
  \code{aov$whichTrm}.}
\item{nsing}{integer: the number of singular equations.}
\item{yssqu}{double, per term (named): the incremental sum of squares of
  each dense term; \code{NA} like \code{noeff}.}
\item{Cfixed}{double: with option \code{Cfixed} the dense block of the
  inverse coefficient matrix without the response, equations 2 to
  \code{neqd} packed by rows, times \code{sigma2} (the covariance matrix of
  the dense fixed effects); else 0.}
\item{Csparse}{double matrix (terms in \code{CfacNum}): one row per non-zero
  element of the lower triangle of a term's block of the inverse, columns
  \code{row}, \code{column} (within the term) and \code{Cij} (times
  \code{sigma2}), rows named by the term; \code{NULL} without \code{CfacNum}.}
\item{appstvar}{double matrix: the approximate stratum variance table
  (with denominator degrees of freedom), one row per parameter: \code{Term}
  (its position), \code{df}, \code{Variance} and one column per parameter;
  \code{NA} when not formed.}
\item{aov}{double matrix: the Wald table (see \sQuote{The Wald table}).}
\item{prdvals}{double matrix (predictions only): one row per predicted
  value: \code{predicted.value}, \code{std.error} (with its variance in
  units of the response), \code{status} (1 estimable, 3 not), and with a
  link other than the identity \code{transformed.value} and
  \code{approx.se}; its attribute \code{heading} holds the explanatory
  lines of the tables.}
\item{vpvmat}{double (predictions only): the variance matrices and the
  matrices of standard errors of differences of the statements that ask for
  them (\code{nptabl} slots 5 and 6), packed, one after the other.}
\item{avsed}{double (predictions only): ten values per statement, named
  \code{overall}, \code{min}, \code{mean}, \code{max} and six more: the
  average standard error of differences (1e37 when it cannot be formed),
  then the minimum, mean and maximum SED of the table and of its splits.}
\item{ifault}{integer: the engine's fault code of the last pass (0 none).}
\item{converge}{integer: 1 when the log-likelihood converged and no
  parameter (other than the rotated loadings of an extended factor-analytic
  structure) changed by more than 1\% in the last iteration, else 0.}
\item{trace}{double matrix, one column per iteration (and the closing
  column of the parameters for the next): rows \code{LogLik}, \code{Sigma2},
  \code{DF}, \code{stepsz} and the parameters by name.}
\item{errtxt}{\code{NULL}.}
\item{det}{double: the log-determinant of the absorbed coefficient matrix
  of the last iteration.}
\item{gammas.pc}{double: the change of each parameter in the last step, in
  percent of its value (\code{NA} at values near 0); above 1 a warning
  says so.}
\item{meff}{marker effects (\code{ginverse$mef}), or \code{NULL}.}
\item{aodev}{double: with option \code{aodev}, four values per dense term of
  the analysis of deviance; else 0.}
\item{design}{double matrix (option \code{design}): one row per stored
  coefficient of the design rows: \code{row} (design row), \code{column}
  (equation minus 1; 0 is the response) and \code{value}; else
  \code{NULL}.}
}
\section{The model frame}{
A data frame with one row per record.  Its columns are integer vectors
(an R factor counts as one and gives its level codes) or double vectors,
\code{NA} for a missing value; a character or logical column ends the fit
(\dQuote{Data column \emph{j} (\emph{name}) is neither INT nor REAL; coerce
to factor?}, followed by what the term that reads it expects).  A factor
term reads the level codes of its column (an R factor, or integer codes
1, 2, \dots); a covariate, a transformed covariate, a spline, the response,
the weights and the offset read numbers, so their columns must not be R
factors (a factor of one level read by a covariate term of one level is its
indicator and passes).  A value that a term reads may be \code{NA} only in
a record whose response is missing too.  Attributes (all required but
\code{points.env}):
\describe{
\item{\code{traits}}{a list: \code{lhs}, character, the response names,
  one per trait, which are also the first model factors (\code{facnam});
  \code{family}, character, a label (not read otherwise);
  \code{mvar.method}, character: \code{"ISMV"} for several traits (one
  design row per trait of a record, missing trait values left out),
  \code{"ASMN"} for a cumulative multinomial response (one row per
  threshold), \code{""} otherwise; \code{thrlevels}, integer: the number of
  thresholds of a cumulative multinomial response (family 9), else 0.}
\item{\code{Response.col}}{integer: the 1-based column of the first
  response.}
\item{\code{Offset.col}}{integer, or \code{NA} for none: the 1-based column
  of an offset (numbers, finite), subtracted from the response of a normal
  model of one untransformed trait, added to the linear predictor of a
  generalized model.}
\item{\code{Weights.col}}{integer, or \code{NA} for none: the 1-based column
  of the record weights (numbers; \code{NA} is a weight of 0), or of the
  totals (numbers of trials) of a binomial response.}
\item{\code{family}}{a list, one element per trait, each a list of:
  \code{id}, integer family code (1 normal, 2 binomial, 3 Poisson, 4 gamma,
  5 negative binomial, 9 cumulative multinomial); \code{link}, integer link
  code (1 identity, 2 logit, 3 probit, 4 complementary log-log, 5 log,
  6 square root, 7 inverse, 8 censored normal, 15 \code{LNR}, 17
  \code{INR}; a link its family does not take becomes the family's default:
  5 for normal and Poisson, 2 for binomial and family 9, 7 for gamma, 17 for
  negative binomial); \code{dispersion}, double (read but not used: the
  GLM step works with dispersion 1); \code{phi}, double, the scale
  \eqn{\phi} of the gamma and negative binomial variance functions;
  \code{total}, character: the name of the totals column of a binomial
  response (proportions out of that many trials), or \code{character(0)}
  (one trial each).  A binomial response is a proportion in [0, 1], a
  Poisson response a count, a family 9 response a category 1, 2, \dots}
\item{\code{dpmv}}{double: the missing-value code used inside the engine,
  \code{-1e-37}; must not be \code{NA}.}
\item{\code{keep}}{integer, one value per record of the data the frame was
  cut from (at least \code{nrow} values): above 0 for a record the fit uses.
  The result's record vectors are as long as \code{keep}, \code{NA} at the
  records left out.}
\item{\code{rkeep}}{integer, one per row of the frame: its 1-based position
  among the records of \code{keep}.}
\item{\code{mvUnits}}{integer: 1-based record numbers whose results are set
  to \code{NA} (units without any observed trait), or 0 for none.}
\item{\code{model.terms}}{a list of \code{mixed} and \code{residual}, each a
  list whose \code{Vars} is a named list with one element per variance term
  (random term, or residual component), each a list of: \code{Fun},
  character, the variance model (\code{"own"} marks a user-defined
  structure, see \code{\link{foo}}); \code{Struc}, the term's 16-word
  structure record (as \code{struc} below; word 3 = 6 marks a spatial term);
  \code{FacNam}, character, the term's name; \code{Coords}, a numeric matrix
  of coordinates, one row per coordinate and one column per level (spatial
  terms), else \code{NULL}; \code{Call}, the term's call (for an \code{"own"}
  term with the attribute \code{OWN}, the name of the user's R function);
  \code{Lvls}, its level labels.}
\item{\code{Subset}, \code{Combine}}{lists, one element per term of code
  -27 (level subset) or -37 (grouped levels), in the order of their word 2:
  a list whose \code{Lvls} carries the integer attribute \code{ilevels}:
  the levels kept (ascending), or the group of each level.}
\item{\code{Contr}}{a list, one integer vector per term of code -25: the
  contrast value of each level.}
\item{\code{vcc}}{a numeric matrix of equality links among variance
  parameters: one row per linked parameter, named by the parameter; column
  \code{eq} the group (parameters of one group are equal up to the scale),
  column \code{scale} the factor; a first value \code{NA} means no links.}
\item{\code{vcm}}{a numeric matrix \eqn{M} of linear constraints: rows named
  by the constrained parameters (in their order), columns by the free ones,
  each constrained parameter the row's combination of the free ones; a
  1 x 1 matrix holding 0 means none.}
\item{\code{mbf.env}}{an environment holding \code{mbfAttr} (a list, one
  element per external covariate table, each with the integers \code{nux},
  its rows, and \code{ncz}, its covariates) and \code{mbFrames} (a list of
  numeric data frames, the tables, the first column the key that a record's
  value is matched with); both \code{list()} when there are none.}
\item{\code{points.env}}{optional: an environment holding \code{points}
  (double: the design points of spline and table terms) and \code{IBV},
  \code{JBV} (integer, four words per record: the point maps of those
  terms).}
}
}
\section{Model terms}{
\code{tamInter} is a list of:
\describe{
\item{\code{facnam}}{character: the name of every model factor, in model
  factor order: the responses first.}
\item{\code{varLevels}}{a named list (names = \code{facnam}): the level
  labels of each model factor; the coefficient labels are built from them.}
\item{\code{flev}}{integer, one per model factor: its number of equations
  (levels, or columns of a covariate set; the product of the components'
  for an interaction).}
\item{\code{nlev}}{integer, one per model factor: the number of data
  columns it reads: 1 a factor or a covariate, the number of levels for one
  covariate per column, 0 an interaction or a term without a column (the
  intercept, table terms).}
\item{\code{inter}}{integer, four words per model factor, its term record
  (code, word 2, word 3, word 4); see \sQuote{Term codes} below.  Word 3 of
  a factor or covariate is its 0-based data column.}
\item{\code{faconst}}{double, one per model factor: the constant \eqn{c} of
  its transform (added to the value, or the period of sin and cos, or the
  threshold of codes -22 and -23); 0 otherwise.}
\item{\code{neword}}{integer: the model factors of the terms, in equation
  order, named \code{"fixed"}, \code{"random"} or \code{"random.d"} (any
  other name is a fixed term; a spelling of \dQuote{random} in another case
  or with other punctuation is refused).  Dense fixed terms first, in the
  reverse of their fitting order.}
\item{\code{neword.ne12}}{integer: the model factors whose solutions get
  labels in \code{coefficients}.}
\item{\code{neq}, \code{neqd}}{integer: the number of equations (the
  response included), and of equations in the dense block (the response and
  the dense fixed terms).}
\item{\code{submod}, \code{submds}}{integer: the current sub-model (0), and
  per term (equation order) its sub-model: 0 in every model, 1 only in the
  full model (a term whose sub-model is above \code{submod} is left out).}
\item{\code{str.group}}{character, one per model factor: the name of the
  group of terms that share one variance model (a \code{Gparam} element of
  that name), or \code{""}.}
\item{\code{CfacNum}}{integer: the model factors whose within-term block
  of the inverse coefficient matrix goes to \code{Csparse}, or 0 for
  none.}
\item{\code{aov}}{a list: \code{nfactd}, the number of dense fixed terms;
  \code{nfactdsub}, the number of terms of the Wald table; \code{factd},
  \code{factdsub}, their term positions; \code{whichTrm}, one per term in
  equation order, non-zero for a term reported in \code{noeff} and
  \code{yssqu}.}
\item{\code{equations}}{a list of two-column integer matrices whose rows
  are named by terms (first equation, number of equations): \code{hidden}
  (a list of such matrices), \code{fixed}, \code{random}, \code{sparse},
  \code{dense} (extra dense groups; \code{nfactd} plus their number of rows
  must equal the number of terms in the dense block).  The first entry of a
  name is kept.}
\item{\code{last}}{a named list of up to three terms whose equations are
  ordered last, each with the largest number of its levels to place
  there.}
}
\strong{Term codes} (word 1 of a term record; \eqn{L} = \code{flev},
\eqn{v} the integer part of the record's value in the term's column, \eqn{c}
= \code{faconst}):
\describe{
\item{0 (and any code not below)}{with \code{nlev} 1 and \eqn{L > 1} a
  factor: level \eqn{v} in 1 to \eqn{L} gives its indicator; any \eqn{v}
  above \eqn{L} (up to \eqn{2^{31}-1}{2^31 - 1} and beyond) gives -1 in every
  column (the level after the last of a sum-to-zero coding); 0 or below
  gives no entry (the record has no effect of the term).  Word 2 = -1 marks
  a pedigree-coded factor, whose codes may not exceed the largest pedigree
  identifier; word 4 = -29 asks for Helmert contrasts of levels 1 to
  \eqn{L + 1} (a level above \eqn{L + 1} ends the fit naming it).  A term
  with a known relationship matrix takes levels 1 to \eqn{L} and 0 (a level
  above \eqn{L} ends the fit naming the record, term and level).  With
  \code{nlev} = \eqn{L} (and word 4 \eqn{\ge 0}{>= 0}) covariates, one per
  column (a value 0 gives \eqn{-c} when \eqn{c \ne 0}{c != 0}); with
  \code{nlev} above 1 and not \eqn{L}, one factor of \eqn{L}/\code{nlev}
  levels per column.}
\item{1 and above, with \code{nlev} 0}{an interaction: word 1 and word 2
  are its two components (model factors; chains of interactions give more
  components, the first varying slowest); with word 3 = \eqn{-k} below 0 a
  conditional term: term word 2 (or the single equation when word 2 is 0)
  where component word 1 is at level \eqn{k}.}
\item{-2}{a factor whose value is its level (1 to \eqn{L}; others give no
  entry); with word 3 beyond the data columns it stands for the term after
  it.}
\item{-3, -7, -13}{spline, orthogonal polynomial of degree word 4, Legendre
  polynomial, on the values of the column (tables built before the design,
  see \code{aiOptions} \code{knots}, \code{nsppoints}, \code{spline.step},
  \code{spline.scale}).}
\item{-5}{a factor of the distinct values of the column (points merged
  within the tolerance \code{spline.step}).}
\item{-24}{external covariates from table word 2 of \code{mbf.env}, matched
  by the column's value; -34 a sparse covariate table; -10 no entry.}
\item{-4}{the missing-value term: one equation per missing response, in
  record order.}
\item{-6}{two adjacent levels (\eqn{v} and \eqn{v + 1}; the record number
  when word 3 is 0).}
\item{-8}{the trait factor: with \eqn{L} = 1 the intercept (when its name is
  \code{"(Intercept)"}) or the trait number; else an indicator of the
  trait.}
\item{-9}{the units factor: one level per record (or per record at level
  word 4 of its column).}
\item{-12}{a weighted copy of term word 2 on that term's equations, weight
  word 3 \eqn{\times 10^{-\mathrm{word\,4}}}{x 10^-(word 4)}.}
\item{-15}{the indicator of level word 4 of the column.}
\item{-16 to -23, -36}{transforms of each column's value \eqn{s}:
  \eqn{\sin(2\pi s/c)}{sin(2 pi s/c)}, \eqn{\cos(2\pi s/c)}{cos(2 pi s/c)},
  \eqn{\sqrt{s + c}}{sqrt(s + c)}, \eqn{\exp(s + c)}{exp(s + c)},
  \eqn{1/(s + c)}, \eqn{\log(s + c)}{log(s + c)}, \eqn{s > c}, \eqn{s < c},
  \eqn{|s|}; an undefined value gives no entry.}
\item{-25}{the contrast value of the level (\code{Contr}); -26 a linear
  combination of two adjacent columns (words 2 and 4 read as
  single-precision reals); -27 a level subset (\code{Subset}); -28 the
  indicator of record word 4 and trait word 2; -30 powers
  \eqn{(s + c)^{\mathrm{word\,4}/1000}}{(s + c)^(word 4 / 1000)}; -31 a
  bisquare basis (zeros from R); -32 the level in the trait's column;
  -33, -35 column lookups in table word 2; -37 grouped levels
  (\code{Combine}); -38 a marker covariate (no entry from R); -40 a
  placeholder for term word 3 (0: an empty term without equations).}
}
The response terms (the first model factors) have code 0, or with several
traits in one column code 1 (indicator of the trait's category), or a
transform code, applied to the response.
}
\section{Known matrices}{
\code{ginverse} is a list of:
\describe{
\item{\code{obj}}{a named list of matrices, each a relationship matrix or
  its inverse, in one of the forms: a data frame or a three-column numeric
  matrix of (row, column, value) triplets of the lower triangle, rows
  ascending (as \code{\link{ainverse}} returns); a dense square matrix (more
  than 3 columns); a numeric vector, the lower triangle by rows.  A
  relationship matrix given as triplets carries the attribute
  \code{rowNames} (the level labels).  A term's levels are the rows of its
  matrix.}
\item{\code{info}}{a list parallel to \code{obj}, one element named by the
  term that uses the matrix, each a list of: \code{inverse}, integer, 1 when
  the matrix is the inverse, 0 for a relationship matrix (inverted here);
  \code{singG}, character, its declared definiteness: \code{"pd"} (positive
  definite: singularities and negative pivots are errors), \code{"nd"}
  (negative pivots allowed), \code{"psd"} (positive semi-definite, by
  generalised inverse) or another text; \code{rowNames}, the level labels;
  \code{logdet}, double, \eqn{\log|A|}{log|A|} of a given inverse (as
  \code{ainverse}'s attribute \code{"logdet"}); \code{geneticGroups},
  integer, the number of genetic-group rows (0 none).}
\item{\code{mef}}{the marker-effect request, \code{list()} for none:
  \code{effects}, character, the terms whose marker effects are wanted;
  \code{se}, 1 to ask for their standard errors; and, named by the marker
  set, numeric matrices individuals x markers (column names the markers,
  optional attribute \code{scale}).}
}
The random term of a known matrix has a component of class -7 in
\code{Gparam} whose \code{struc} carries the matrix's \code{obj} name as the
name of its third word (see the animal-model example).
}
\section{Variance structures}{
\code{Gparam} has one element per random term (named by the term, or by its
group in \code{str.group}); \code{Rparam} one element per residual section
(in record order).  Each element is a list: element 1, \code{variance}, the
term's or section's own variance, then its components (structures), whose
Kronecker product is the term's or section's correlation or covariance
matrix, the last component varying fastest.
\describe{
\item{\code{variance}}{a list of: \code{model}, character: \code{"idv"} a
  scaled identity with this variance (a random term without components),
  \code{"str"} the variance of a structured term (\code{NA} initial value:
  none), \code{"own"}; \code{initial}, named double, the starting value
  (the name names the parameter; \code{NA} none in a structured random
  term; the variance of a residual section needs a start: \code{NA} ends
  the fit, and
  without a value, \code{numeric(0)}, it starts from the first start of its
  components); \code{con}, character,
  its constraint letter; \code{tgamma}, integer, its type code;
  \code{size}, integer, the order of the term, or the number of residual
  units of the section (records x traits).}
\item{components}{each a list of: \code{struc}, integer, the 16-word
  structure record (below), with names, the third naming a known matrix for
  class -7; \code{initial}, named double, the starting values (a structure
  of class 1 and above needs all of them: an \code{NA} ends the fit naming
  the parameter, since the structure would lose it and another model would
  be fitted); \code{con}, character, one constraint letter per
  parameter; \code{tgamma}, integer, one type code per parameter;
  \code{model}, character, a label; for spatial components \code{coords}
  (as \code{Coords} above) and \code{facnam}.}
}
\strong{The structure record} \code{struc} (words as integers; the set-up
writes words 2, 3, 4, 13, the engine some others):
\describe{
\item{1}{the order \eqn{n} of the structure (levels or units it covers).}
\item{2}{the number of parameters (set from \code{initial}).}
\item{3}{the class: -7 a known matrix (\code{ginverse}), 0 an identity,
  1 autoregressive (order 1 to 3 by its number of parameters), 2 moving
  average (order 1 or 2), 3 ARMA(1,1), 5 a correlation matrix (uniform,
  banded or general by its number of parameters), 6 a spatial correlation
  of coordinates (\code{coords}), 7 a user-defined structure (\code{\link{foo}}),
  8 diagonal, 9 unstructured, 10 and 13 factor analytic, 11 general
  \eqn{LDL'}, 12 antedependence, 14 symmetric autoregressive, 15 extended
  factor analytic.  Class 4 and classes above 15 end the fit.}
\item{4}{the position of the first parameter in \code{gammas} (set).}
\item{5}{the number of parameters of the structure proper (written).}
\item{6}{the form: 1 the correlation form of classes 1 to 3 and 14 (else a
  covariance form); for class 6 the spatial model code (4 spherical,
  5 circular, 6 linear, 7 linear with range, 9 \enc{Matérn}{Matern}, others
  from -10 to 10 exponential with a city-block, squared or Euclidean
  distance, \eqn{\pm 11}{+-11} and beyond power exponential with power
  \eqn{|code|/100}); for classes 10, 13 and 15 the number of factors; for
  classes 11 and 12 the band of free elements.}
\item{7}{with word 9, both negative: a nested residual (the set-up clears
  it); written by the engine (zero specific variances of class 15).}
\item{8}{classes 10, 11, 12, 13: 0 when the initial values are an
  unstructured matrix to start from.}
\item{9}{negative: a link to a known record (the runs of an autoregressive
  structure, the blocks of a spatial one); for spatial residual components
  0 or above.}
\item{10, 14, 16}{not read (0).}
\item{11}{-1: the structure repeats the nearest earlier one of the same
  first parameter, order and class.}
\item{12}{written by the engine (repairs of an unstructured matrix, the
  rotation of class 15).}
\item{13}{non-zero: the structure has a scale parameter of its own, its last
  parameter (set to its position).}
\item{15}{2: the structure works on half its order (classes 8, 9, 11).}
}
\strong{Constraint letters} (\code{con}; the codes they become in
\code{gammas.con}): \code{"P"} positive (1), \code{"?"} (1), \code{"U"}
unconstrained (3), \code{"F"} fixed at its starting value (4), \code{"C"}
constrained (5), \code{"S"} singular (6), \code{"B"} at a boundary (7); any
other letter 0.  \strong{Type codes} (\code{tgamma}, returned in
\code{gammas.type}): 1 a variance, 2 a ratio to the residual variance,
3 a correlation (kept inside (-1, 1)), 4 a covariance, 5 a parameter kept
inside (0, 1), 6 a factor-analytic loading, 7 a parameter that may change
sign, 8 a parameter bounded below; other codes are updated like variances.
}
\section{Control options}{
\code{aiOptions} is a named list; every key below is required (an absent
or empty key ends the fit naming it), integers and doubles are read as
their first value.  The value in brackets is what a model-building
function passes by default (the examples use these).
\describe{
\item{\code{maxit}}{integer \eqn{\ge 0}{>= 0} [20]: the largest number of
  iterations.}
\item{\code{extra}}{integer [0]: iterations to run after convergence.}
\item{\code{knots}}{integer [50]: knots of spline terms (code -3).}
\item{\code{nsppoints}}{integer [21]: the number of points of the tables of
  spline and polynomial terms.}
\item{\code{aom}}{integer [0]: above 0 asks for outlier statistics
  (columns \code{ginvU}, \code{stdCondBlup} of \code{coefficients},
  \code{rinvE}, \code{stdCondRes} of \code{residuals}).}
\item{\code{debug}}{integer [0]: 1 the engine's trace and the set-up listings on the
  console, 2 more listings, above 2 also the raw data.}
\item{\code{trace}}{integer [0]: 1 prints one line per iteration (iteration,
  log-likelihood, residual variance, degrees of freedom, time).}
\item{\code{step.size}}{double [0.316]: the first step size; \code{NA} or 0
  gives 0.316, values below \eqn{10^{-7}}{1e-7} give \eqn{10^{-5}}{1e-5};
  must be finite.}
\item{\code{spline.scale}}{double [1]: the scale of the spline points (0:
  their range).}
\item{\code{workspace}}{double [1e6]: the size of the main workspace in
  8-byte words (the design rows take about 3 words per stored coefficient,
  the equations about 6 per cell of their sparse part, and the fill of the
  ordering more).  Every message of a workspace too small gives this size
  and a size to set.}
\item{\code{pworkspace}}{double [1e5]: the size of the prediction workspace
  in 8-byte words.}
\item{\code{design}}{integer [0]: 1 returns the design rows
  (\code{design}).}
\item{\code{denDF}}{integer [0]: the denominator degrees of freedom of the
  Wald table: -1 none, 0 the default (algebraic derivatives when the model
  is small enough, else numerical), 1 numerical, 2 or more algebraic.}
\item{\code{ssType}}{integer [0]: 1 or more adds the conditional Wald
  statistics (\code{Fcon}, \code{M}).}
\item{\code{kenadj}}{integer [0]: no effect.}
\item{\code{aodev}}{integer [0]: 1 an analysis of deviance of a generalized
  model (the dense terms removed one at a time).}
\item{\code{Ftest}}{integer vector [0]: user-defined conditional tests:
  element 1 the used length, then groups, each a count and that many signed
  model-factor numbers (positive tested, negative background terms).}
\item{\code{ai.loadings}}{integer [0]: iterations before which the loadings
  of factor-analytic structures are held (lowered to 0.75 \code{maxit} when
  at least \code{maxit}).}
\item{\code{ai.penalty}}{integer [0]: damping percentage of loading updates
  (0 or below: 1).}
\item{\code{ai.sing}}{integer [0]: singularities of the AI matrix accepted
  (0: the first ends the fit).}
\item{\code{Cfixed}}{integer [0]: 1 returns the dense block of the inverse
  (\code{Cfixed}).}
\item{\code{fixgammas}}{integer [0]: 1 fixes every parameter at its
  starting value.}
\item{\code{glmminloop}}{integer [1]: solve-only passes of a generalized
  model before each iteration (below 1: 1).}
\item{\code{oscillate}}{integer [0]: 1 damps correlations that oscillate
  between iterations.}
\item{\code{spline.step}}{a list of the doubles \code{spl}, \code{dev},
  \code{pol} [0, 0, 0]: tolerances within which points of spline, factor
  table and polynomial terms are merged.}
\item{\code{fail}}{character [\code{"hard"}]: \code{"soft"} makes engine
  faults warnings (the list is returned), \code{"hard"} R errors.}
\item{\code{eqorder}}{integer [3]: the ordering of the equations: below 0
  none, 0 to 3 minimum degree, 4 to 6 a fixed-form method, 7 to 10 none,
  11 and above the method with structural groups.}
\item{\code{pxem}}{integer [0]: PX-EM control of unstructured and
  factor-analytic updates.}
\item{\code{tol}}{two integers [c(0, 0)], -30 to 30: exponents of the pivot
  tolerance \eqn{10^{-9} \times 10^{tol_1}}{1e-9 x 10^tol[1]} (times
  \eqn{10^{tol_2 - 1}}{10^(tol[2] - 1)} from the second iteration) below
  which an equation is singular.}
\item{\code{threads}}{integer [1]: the variant of the absorption (no thread
  is started).}
\item{\code{ai.scale}}{integer [0]: no effect.}
\item{\code{score}}{integer [0]: 1 returns the REML scores (\code{score}).}
\item{\code{ghq}}{optional, \code{NULL} by default: \code{list(factor =
  "<term>", points = k)} fits a binomial or Poisson model whose only random
  term is a random intercept with one variance by adaptive Gauss-Hermite
  quadrature of \code{k} points (1 to 25; 1 is the Laplace approximation)
  over that term, by maximum likelihood: after the PQL fit the fixed effects
  and the standard deviation of the group effect are taken to the maximum of
  the quadrature log-likelihood by Newton steps; \code{coefficients} then
  hold the fixed effects and the conditional modes of the group effects,
  \code{vcoeff} their variances, \code{gammas} the group variance and
  \code{loglik} the quadrature log-likelihood.}
}
}
\section{Prediction request}{
\code{aiPredict} is a list of (the last four used in place, and written
into: pass fresh copies):
\describe{
\item{\code{npred}}{integer: the number of prediction statements; 0 none.}
\item{\code{nfinmd}}{integer: the number of table factors (the factors,
  covariates and trait dimension that any statement names).}
\item{\code{lnpvec}}{integer: the length of \code{pvals}.}
\item{\code{lpwts}}{integer: the position in \code{pvals} of a work area of
  \code{2 * nfinmd} values (plus room for generated weights) at its end.}
\item{\code{lenPrdvals}}{integer: the number of predicted values (rows of
  \code{prdvals}; one more per statement that asks only for the average
  SED).}
\item{\code{pvcol}}{integer: the columns of \code{prdvals}, 3, or 5 with
  back-transformed values.}
\item{\code{lenVpvals}}{integer: the length of \code{vpvmat}.}
\item{\code{nptabl}}{integer, 16 per statement: slot 2 negative reports
  variances of values that are not estimable; 4 the stepping mode (0 an
  odometer over the classify factors, -1 parallel, \eqn{f > 0} table factor
  \eqn{f} drives); 5 and 6 the variance summaries (6: 1 variances, 2 SEDs,
  3 both; both 0: only the average SED); 8 the position in \code{pvals} of
  weights of the \code{PRESENT} cells (0 none); 9 (statement 1) the position
  in \code{ivals} of the \code{ASSOCIATE} list; 12 a size hint of the
  code table; 13 1 changes the rule for random terms not in the term list;
  14 the position in \code{ivals} of the term list (0 none); 15 in: 1 lists
  the design, out: the cumulative number of values; 16 in: negative skips
  the statement, out: its status (0 formed, -1 aborted, -2 to -5 out of
  room).}
\item{\code{npfact}}{integer, 8 per record: block 0 has one record per table
  factor (slot 1 its model factor; 2 its data column, 0 the trait
  dimension; 4, 5 a model factor whose levels it takes, or \eqn{-w}: \eqn{w}
  values per level; 3, 6 read for the headings), then each statement one
  record per table factor (slot 1 positive: classified; 2 the position of
  its level values in \code{pvals}; 3 their number; 4 averaging: 0 equal
  weights, positive the position of weights in \code{pvals}, negative
  \code{PRESENT} averaging; 5 the number of weights (0 with slot 4 positive
  generates equal weights over the levels present); 6 written, -1 to start;
  7 below 0 a follower of the statement's driver; 8 the stepping order, slot
  8 of record \code{nfinmd - i + 1} naming the factor stepped \eqn{i}-th).}
\item{\code{ivals}}{integer: the \code{ASSOCIATE} list (10 na + nb, then
  the table factors of the two groups) and term lists (one code per model
  term in equation order: negative ignores the term, 0 the default rules, 1
  uses it also where it is random); \code{integer(1)} when none.}
\item{\code{pvals}}{double: level and covariate values, averaging weights,
  \code{PRESENT} weights (their count in front), then the work area from
  \code{lpwts}.}
}
}
\section{The Wald table}{
\code{aov} has one row per dense fixed term with effects, in fitting order
(a term aliased with the terms fitted before it has no effects and no row),
named by the term; columns: \code{id} its model-factor number, \code{df} its
numerator degrees of freedom (\code{noeff}), \code{denDF} the denominator
degrees of freedom (\code{NA} when not computed), \code{Finc} the
incremental F statistic (the term added after those fitted before it),
\code{Fcon} the conditional F statistic (option \code{ssType}; 0
otherwise), \code{M} its marginality code, \code{Fprob} the probability of
the F statistic that the table tests (\code{Fcon} with \code{ssType}, else
\code{Finc}) on \code{df} and \code{denDF} degrees of freedom (0 when there
are no denominator degrees of freedom).  With variance ratios the
statistics are scaled by \code{sigma2}.
}
\seealso{
\code{\link{aidata_tables}} for the set-up tables of the same arguments,
\code{\link{ainverse}} and \code{\link{sortped}} for pedigrees,
\code{\link{foo}} for user-defined variance structures,
\code{\link{aimatrix}} to rescale the AI matrix.
}
\examples{
## ---------------------------------------------------------------------------
## Builders of the seven arguments, shared by the examples: the layouts are
## those of the sections above.  Model factors are numbered 1 the response,
## 2 the intercept, then the fixed factors, the covariates and the random
## factors; equation 1 is the response and each term's equations follow in
## the order of `neword`.
struc16 <- function(order, npar = 0L, class = 0L, name3 = "class", form = 0L) {
  s <- integer(16)
  s[c(1, 2, 3, 6)] <- as.integer(c(order, npar, class, form))
  names(s) <- c("order", "npar", name3, "start", "nproper", "form", "w7", "w8",
                "known", "w10", "repeat", "w12", "scale", "w14", "half", "w16")
  s
}
## A scaled identity over `n` units with no parameter of its own.
id_comp <- function(n) list(struc = struc16(n), initial = numeric(0),
                            con = character(0), tgamma = integer(0), model = "id")
## The default control list.
ai_options <- function(...) modifyList(list(maxit = 20L, extra = 0L, knots = 50L,
  nsppoints = 21L, aom = 0L, debug = 0L, trace = 0L, step.size = 0.316,
  spline.scale = 1, workspace = 1e6, pworkspace = 1e5, design = 0L, denDF = 0L,
  ssType = 0L, kenadj = 0L, aodev = 0L, Ftest = 0L, ai.loadings = 0L,
  ai.penalty = 0L, ai.sing = 0L, Cfixed = 0L, fixgammas = 0L, glmminloop = 1L,
  oscillate = 0L, spline.step = list(spl = 0, dev = 0, pol = 0), fail = "hard",
  eqorder = 3L, pxem = 0L, tol = c(0L, 0L), threads = 1L, ai.scale = 0L,
  score = 0L), list(...))
no_prediction <- list(npred = 0L, nfinmd = 0L, lnpvec = 0L, lpwts = 0L,
  lenPrdvals = 0L, pvcol = 0L, lenVpvals = 0L, nptabl = integer(16),
  npfact = integer(8), ivals = integer(1), pvals = numeric(1))
## y ~ 1 + fixed + covariates + random on the data frame d (factors as R
## factors): every random term a scaled identity whose parameter is a ratio
## to the residual variance, one residual section of independent records.
lmm_args <- function(d, y, fixed = NULL, covariates = NULL, random = NULL) {
  n <- nrow(d)
  df <- d[c(y, fixed, covariates, random)]
  col0 <- function(v) match(v, names(df)) - 1L
  facnam <- c(y, "(Intercept)", fixed, covariates, random)
  L <- c(1L, 1L, vapply(fixed, function(f) nlevels(df[[f]]), 1L),
         rep(1L, length(covariates)), vapply(random, function(f) nlevels(df[[f]]), 1L))
  inter <- c(0L, 0L, col0(y), 0L,  -8L, 0L, 0L, 0L)   # response; intercept
  for (v in c(fixed, covariates, random)) inter <- c(inter, 0L, 0L, col0(v), 0L)
  nf <- length(facnam)
  nfix <- 1L + length(fixed) + length(covariates)      # dense fixed terms
  ## Dense terms in the reverse of their fitting order (the intercept first
  ## fitted, last stored), then the random terms.
  neword <- setNames(c(rev(2:(nfix + 1L)), seq_len(length(random)) + nfix + 1L),
                     c(rep("fixed", nfix), rep("random", length(random))))
  first <- cumsum(c(2L, L[neword]))[seq_along(neword)]
  eqs <- function(i) matrix(c(first[i], L[neword][i]), length(i),
                            dimnames = list(facnam[neword][i], NULL))
  lev <- setNames(lapply(facnam, function(f)
    if (is.factor(df[[f]])) levels(df[[f]]) else f), facnam)
  tamInter <- list(varLevels = lev, flev = L, neword = neword,
    neword.ne12 = unname(neword), neq = 1L + sum(L[-1]),
    neqd = 1L + sum(L[neword][seq_len(nfix)]), submod = 0L, inter = inter,
    nlev = c(1L, 0L, rep(1L, nf - 2L)), submds = integer(nf - 1L),
    faconst = numeric(nf), facnam = facnam, str.group = character(nf),
    CfacNum = 0L,
    aov = list(nfactd = nfix, nfactdsub = nfix, factd = seq_len(nfix),
               factdsub = seq_len(nfix),
               whichTrm = c(seq_len(nfix), integer(length(random)))),
    equations = list(hidden = list(), fixed = eqs(seq_len(nfix)),
                     random = eqs(nfix + seq_along(random)),
                     sparse = matrix(integer(0), 0, 2),
                     dense = matrix(integer(0), 0, 2)),
    last = setNames(list(), character(0)))
  vars <- function(f, order) list(Fun = "id", Struc = unname(struc16(order)),
    FacNam = f, Coords = NULL, Call = call("id", as.name(f)), Lvls = lev[[f]])
  mbf <- new.env()
  assign("mbfAttr", list(), envir = mbf)
  assign("mbFrames", list(), envir = mbf)
  attributes(df) <- c(attributes(df), list(
    traits = list(lhs = y, family = "gaussian", mvar.method = "", thrlevels = 0L),
    Response.col = 1L, Offset.col = NA_integer_, Weights.col = NA_integer_,
    family = list(list(id = 1L, link = 1L, dispersion = NA_real_, phi = 1,
                       total = character(0))),
    dpmv = -1e-37, keep = rep(1L, n), rkeep = seq_len(n), mvUnits = 0L,
    model.terms = list(
      mixed = list(Vars = setNames(lapply(random, function(f)
        vars(f, nlevels(df[[f]]))), random)),
      residual = list(Vars = list(units = vars("units", n)))),
    Subset = list(), Combine = list(), Contr = list(),
    vcc = matrix(NA_real_, 1, 2, dimnames = list("", c("eq", "scale"))),
    vcm = matrix(0, 1, 1), mbf.env = mbf))
  Gparam <- setNames(lapply(random, function(f) list(variance = list(
    model = "idv", initial = setNames(0.1, f), con = "P", tgamma = 2L,
    size = nlevels(df[[f]])))), random)
  Rparam <- list(R = list(variance = list(model = "idv", initial = c(R = 1),
    con = "P", tgamma = 1L, size = n), units = id_comp(n)))
  list(model_frame = df, tamInter = tamInter,
       ginverse = list(obj = list(), info = list(), mef = list()),
       Rparam = Rparam, Gparam = Gparam, aiOptions = ai_options(),
       aiPredict = no_prediction)
}
fit_aidata <- function(a) do.call(.Call, c(list("aidata"), unname(a), PACKAGE = "aireml"))

## ---------------------------------------------------------------------------
## 1. A random factor: y ~ 1 + x + (1 | B), 60 records in 12 groups.  The
## estimates against the dense REML formula, standard errors from vcoeff.
set.seed(1)
d <- data.frame(B = factor(rep(sprintf("b\%02d", 1:12), each = 5)),
                x = round(runif(60, 0, 4), 2))
d$y <- round(10 + 0.5 * d$x + rnorm(12)[d$B] + rnorm(60), 3)
a <- lmm_args(d, "y", covariates = "x", random = "B")
fit <- fit_aidata(a)
fit[c("gammas", "loglik", "sigma2", "nedf", "converge")]
fit$gammas[["B"]] * fit$sigma2              # the variance of B
## Standard errors: vcoeff is in units of sigma2.
se <- sqrt(fit$sigma2 * fit$vcoeff)
cbind(estimate = fit$coefficients[c("(Intercept)", "x"), "bu"],
      std.error = se[c("(Intercept)", "x")])
## loglik at the estimates from the dense REML formula.
X <- cbind(1, d$x)
Z <- model.matrix(~ B - 1, d)
V <- fit$sigma2 * (fit$gammas[["B"]] * tcrossprod(Z) + diag(60))
Vi <- solve(V)
XVX <- crossprod(X, Vi \%*\% X)
P <- Vi - Vi \%*\% X \%*\% solve(XVX, crossprod(X, Vi))
all.equal(fit$loglik, -0.5 * c(determinant(V)$modulus +
  determinant(XVX)$modulus + crossprod(d$y, P \%*\% d$y)))
fit$aov                                      # the Wald table
## ---------------------------------------------------------------------------
## 2. A pedigree fed into an animal model: the inverse relationship matrix
## from ainverse as (row, column, value) triplets, named by the animals.
ped <- data.frame(id = 1:30, sire = c(0, 0, 0, 0, 0, 0, rep(1:3, 8)),
                  dam = c(0, 0, 0, 0, 0, 0, rep(4:6, each = 8)))
Ainv <- .Call("ainverse", list(nan = 30L, groups = 0L, groupOffset = 0,
  fmode = 0L, xlink = 0L, method = 1L, selfing = 0, ibl = 0L, inBreed = 0,
  mgs = 0L, debug = 0L, pmat = as.integer(t(ped[, 2:3])), fgsx = numeric(30)),
  PACKAGE = "aireml")
attr(Ainv, "rowNames") <- paste0("a", 1:30)
set.seed(2)
da <- data.frame(animal = factor(paste0("a", c(7:30, sample(7:30, 36, TRUE))),
                                 levels = paste0("a", 1:30)))
da$y <- round(5 + rnorm(30)[da$animal] + rnorm(60), 3)
a <- lmm_args(da, "y", random = "animal")
a$ginverse <- list(obj = list(Ainv = Ainv),
  info = list(animal = list(inverse = 1L, singG = "pd",
    logdet = attr(Ainv, "logdet"), geneticGroups = 0L)), mef = list())
a$Gparam$animal <- list(
  variance = list(model = "idv", initial = c(animal = 0.5), con = "P",
                  tgamma = 2L, size = 30L),
  animal = list(struc = struc16(30L, 0L, -7L, name3 = "Ainv"),
                initial = numeric(0), con = character(0), tgamma = integer(0),
                model = "giv"))
a$aiOptions$denDF <- -1L
fit <- fit_aidata(a)
c(additive = fit$gammas[["animal"]] * fit$sigma2, residual = fit$sigma2)
head(cbind(bv = fit$coefficients[-(1:2), "bu"],
           se = sqrt(fit$sigma2 * fit$vcoeff[-(1:2)])))
## ---------------------------------------------------------------------------
## 3. A structured residual: 25 subjects measured at 5 times, y ~ 1 + x with
## an AR(1) correlation over the times within each subject (the records
## ordered subject by subject, time fastest).
set.seed(3)
ds <- data.frame(subject = factor(rep(1:25, each = 5)), time = rep(1:5, 25),
                 x = round(rnorm(125), 2))
e <- as.vector(replicate(25, arima.sim(list(ar = 0.5), 5)))
ds$y <- round(1 + 0.5 * ds$x + e, 3)
a <- lmm_args(ds, "y", covariates = "x")
a$aiOptions$denDF <- -1L
ar1 <- struc16(5L, 1L, 1L, form = 1L)       # class 1, correlation form
a$Rparam <- list(R = list(
  variance = list(model = "str", initial = c(R = 1), con = "P", tgamma = 1L,
                  size = 125L),
  subject = id_comp(25L),
  time = list(struc = ar1, initial = c(phi = 0.3), con = "U", tgamma = 3L,
              model = "ar1")))
fit <- fit_aidata(a)
c(fit$gammas["phi"], sigma2 = fit$sigma2)   # correlation, residual variance
if (requireNamespace("nlme", quietly = TRUE)) {
  g <- nlme::gls(y ~ x, ds, correlation = nlme::corAR1(form = ~ time | subject))
  print(c(phi = unname(coef(g$modelStruct$corStruct, unconstrained = FALSE)),
          sigma2 = g$sigma^2))
}
## ---------------------------------------------------------------------------
## 4. Two traits on the progeny of 20 sires: unstructured 2 x 2 covariance
## matrices of the sire effects and of the residuals (records by unit, the
## traits of a unit together).  Model factors: y1, y2, trait, sire, and the
## interaction trait:sire (its word 1 and 2 name trait and sire).
set.seed(4)
ns <- 20L; n <- 100L
sire <- rep(1:ns, each = 5)
u <- matrix(rnorm(2 * ns), ns) \%*\% chol(matrix(c(1, .5, .5, 2), 2))
ee <- matrix(rnorm(2 * n), n) \%*\% chol(matrix(c(2, .6, .6, 1.5), 2))
Y <- round(cbind(10, 20)[rep(1, n), ] + u[sire, ] + ee, 3)
slev <- paste0("s", 1:ns)
d2 <- data.frame(y1 = Y[, 1], y2 = Y[, 2], sire = factor(slev[sire], slev))
us <- function(order, init, nm) list(              # unstructured, class 9
  struc = struc16(order, 3L, 9L),
  initial = setNames(init, paste0(nm, c("1:1", "2:1", "2:2"))),
  con = rep("U", 3), tgamma = c(1L, 4L, 1L), model = "us")
facnam <- c("y1", "y2", "trait", "sire", "trait:sire")
lev <- list(y1 = "y1", y2 = "y2", trait = c("y1", "y2"), sire = slev,
            "trait:sire" = as.vector(outer(slev, c("y1", "y2"), paste, sep = ":")))
a <- list(
  model_frame = d2,
  tamInter = list(varLevels = lev, flev = c(1L, 1L, 2L, ns, 2L * ns),
    neword = c(fixed = 3L, random = 5L), neword.ne12 = c(3L, 5L),
    neq = 3L + 2L * ns, neqd = 3L, submod = 0L,
    inter = c(0L, 0L, 0L, 0L,  0L, 0L, 1L, 0L,  -8L, 0L, 0L, 0L,
              0L, 0L, 2L, 0L,  3L, 4L, 0L, 0L),
    nlev = c(1L, 1L, 0L, 1L, 0L), submds = integer(2), faconst = numeric(5),
    facnam = facnam, str.group = character(5), CfacNum = 0L,
    aov = list(nfactd = 1L, nfactdsub = 1L, factd = 1L, factdsub = 1L,
               whichTrm = c(1L, 0L)),
    equations = list(hidden = list(),
      fixed = matrix(c(2L, 2L), 1, dimnames = list("trait", NULL)),
      random = matrix(c(4L, 2L * ns), 1, dimnames = list("trait:sire", NULL)),
      sparse = matrix(integer(0), 0, 2), dense = matrix(integer(0), 0, 2)),
    last = setNames(list(), character(0))),
  ginverse = list(obj = list(), info = list(), mef = list()),
  Rparam = list(R = list(
    variance = list(model = "str", initial = c(R = 1), con = "F", tgamma = 1L,
                    size = 2L * n),
    units = id_comp(n), trait = us(2L, c(1, 0.1, 1), "R."))),
  Gparam = list("trait:sire" = list(
    variance = list(model = "str", initial = c(v = NA), con = "P", tgamma = 1L,
                    size = 2L * ns),
    trait = us(2L, c(0.5, 0.1, 0.5), "G."), sire = id_comp(ns))),
  aiOptions = ai_options(denDF = -1L), aiPredict = no_prediction)
vars <- function(f, order) list(Fun = "id", Struc = unname(struc16(order)),
  FacNam = f, Coords = NULL, Call = call("id", as.name(f)), Lvls = f)
mbf <- new.env(); assign("mbfAttr", list(), mbf); assign("mbFrames", list(), mbf)
fam <- list(id = 1L, link = 1L, dispersion = NA_real_, phi = 1, total = character(0))
attributes(a$model_frame) <- c(attributes(d2), list(
  traits = list(lhs = c("y1", "y2"), family = "gaussian", mvar.method = "ISMV",
                thrlevels = 0L),
  Response.col = 1L, Offset.col = NA_integer_, Weights.col = NA_integer_,
  family = list(fam, fam), dpmv = -1e-37, keep = rep(1L, n), rkeep = 1:n,
  mvUnits = 0L,
  model.terms = list(mixed = list(Vars = list("trait:sire" = vars("trait:sire", 2L * ns))),
    residual = list(Vars = list(units = vars("units", n), trait = vars("trait", 2L)))),
  Subset = list(), Combine = list(), Contr = list(),
  vcc = matrix(NA_real_, 1, 2, dimnames = list("", c("eq", "scale"))),
  vcm = matrix(0, 1, 1), mbf.env = mbf))
fit <- fit_aidata(a)
fit$gammas[c("G.1:1", "G.2:1", "G.2:2", "R.1:1", "R.2:1", "R.2:2")]
## ---------------------------------------------------------------------------
## 5. A binomial GLMM: proportions out of `n` trials, logit link, a random
## herd effect, fitted by penalized quasi-likelihood (the residual variance
## fixed at 1; the totals column is the weights column).
set.seed(5)
db <- data.frame(herd = factor(rep(1:15, each = 6)), x = round(runif(90), 2),
                 n = sample(5:12, 90, TRUE))
db$y <- rbinom(90, db$n, plogis(-0.5 + db$x + rnorm(15, 0, 0.7)[db$herd])) / db$n
a <- lmm_args(db, "y", covariates = "x", random = "herd")
df <- a$model_frame
df$n <- db$n
attributes(df) <- c(attributes(df)[c("names", "row.names", "class")],
                    attributes(a$model_frame)[setdiff(names(attributes(a$model_frame)),
                                                      c("names", "row.names", "class"))])
attr(df, "Weights.col") <- match("n", names(df))
attr(df, "family") <- list(list(id = 2L, link = 2L, dispersion = NA_real_,
                                phi = 1, total = "n"))
a$model_frame <- df
a$Rparam$R$variance$con <- "F"
a$aiOptions$denDF <- -1L
fit <- suppressMessages(fit_aidata(a))
c(herd = fit$gammas[["herd"]], deviance = fit$deviance)
head(cbind(observed = db$y, fitted = plogis(fit$linear.predictors)))
## ---------------------------------------------------------------------------
## 6. A prediction: the predicted mean of y at each level of A (a fixed
## factor of 3 levels) in y ~ 1 + A + x + (1 | B), the covariate at its mean
## and B averaged out (its effects 0), with standard errors and standard
## errors of differences.  One statement over the table factors A and x.
set.seed(6)
dp <- data.frame(A = factor(rep(1:3, 20)), B = factor(rep(1:10, each = 6)),
                 x = round(runif(60, 0, 4), 2))
dp$y <- round(2 + c(0, 1, 2)[dp$A] + 0.3 * dp$x + rnorm(10)[dp$B] + rnorm(60), 3)
a <- lmm_args(dp, "y", fixed = "A", covariates = "x", random = "B")
gA <- match("A", a$tamInter$facnam); gx <- match("x", a$tamInter$facnam)
cA <- match("A", names(a$model_frame)); cx <- match("x", names(a$model_frame))
npfact <- c(gA, cA, 0L, gA, 0L, 0L, 0L, 0L,   # block 0: table factor 1 is A
            gx, cx, 0L, 0L, 0L, 0L, 0L, 0L,   #          table factor 2 is x
            1L, 1L, 3L, 0L, 0L, -1L, 0L, 2L,  # statement 1: A classified,
            0L, 0L, 0L, 0L, 0L, -1L, 0L, 1L)  #   levels pvals[1:3]; x averaged
nptabl <- integer(16); nptabl[6] <- 3L       # variances and SEDs wanted
a$aiPredict <- list(npred = 1L, nfinmd = 2L, lnpvec = 7L, lpwts = 4L,
  lenPrdvals = 3L, pvcol = 3L, lenVpvals = 9L, nptabl = nptabl,
  npfact = as.integer(npfact), ivals = integer(1), pvals = c(1, 2, 3, 0, 0, 0, 0))
fit <- fit_aidata(a)
fit$prdvals                                  # with its heading
fit$avsed[2:4]                               # min, mean, max SED
## The first value from the solutions: intercept + A1 + slope x mean(x).
b <- fit$coefficients[, "bu"]
all.equal(fit$prdvals[1, "predicted.value"],
          unname(b["(Intercept)"] + b["A_1"] + b["x"] * mean(dp$x)))
}
