# The pedigree of the animal-model benchmarks, as in a breeding population:
# ten generations of na / 10 animals spread over `nherd` = 400 herds, half of
# them female.  The dam of an animal is a female of its own herd from one of
# the two generations before; its sire one of a limited team of `nsire` sires
# per generation, males of the generation before taken from any herd and used
# across herds.  Each parent of a non-base animal is unknown with probability
# 0.1; the base generation has no known parents.  Draws from the random
# numbers in force (the callers set the seed first).
animal_pedigree <- function(na, gen = 10L, nherd = 400L, nsire = 150L) {
  per <- na %/% gen
  na <- per * gen
  herd_of <- rep(sample(nherd, per, TRUE), gen)
  female <- rep(c(TRUE, FALSE), length.out = na)
  generation <- rep(seq_len(gen), each = per)
  p1 <- p2 <- integer(na)
  for (g in 2:gen) {
    idx <- which(generation == g)
    males <- which(generation == g - 1L & !female)
    team <- males[sample.int(length(males), min(nsire, length(males)))]
    p1[idx] <- team[sample.int(length(team), per, TRUE)]
    dams <- which(generation %in% c(g - 1L, g - 2L) & female)
    by_herd <- split(dams, factor(herd_of[dams], levels = seq_len(nherd)))
    for (h in seq_len(nherd)) {
      ih <- idx[herd_of[idx] == h]
      dh <- by_herd[[h]]
      if (length(ih) == 0L) next
      p2[ih] <- if (length(dh) == 0L) 0L else dh[sample.int(length(dh), length(ih), TRUE)]
    }
    p1[idx][runif(per) < 0.1] <- 0L
    p2[idx][runif(per) < 0.1] <- 0L
  }
  list(na = na, gen = gen, nherd = nherd, herd_of = herd_of, generation = generation, p1 = p1, p2 = p2)
}
