// Checked readers of the named PARAMS list that the stand-alone entries take.
// Every failure names the entry and the element: "<entry>: PARAMS element
// '<name>' ...".
#pragma once
#include <string>
#include <vector>

#include "boundary/boundary.h"

namespace tamzel_r {

struct EntryParams {
  SEXP list;
  const char* entry;

  // Throws unless `list` is an R list.
  EntryParams(SEXP l, const char* e) : list(l), entry(e) {
    if (TYPEOF(l) != VECSXP) throw RInputError(std::string(e) + ": PARAMS must be a named list");
  }
  std::string what(const char* name) const {
    return std::string(entry) + ": PARAMS element '" + name + "'";
  }
  SEXP need(const char* name) const {
    return need_elem(list, name, (std::string(entry) + ": PARAMS").c_str());
  }
  int integer(const char* name) const { return single_int(need(name), what(name)); }
  double real(const char* name) const { return single_real(need(name), what(name)); }
  // All values, at least `least` of them.
  std::vector<double> reals(const char* name, std::size_t least = 0) const {
    return at_least(real_values(plain(name), what(name)), name, least);
  }
  // Exactly `count` values: a vector whose length disagrees with the other
  // arguments is refused rather than cut.
  std::vector<double> reals_exactly(const char* name, std::size_t count, const char* because) const {
    std::vector<double> v = real_values(plain(name), what(name));
    if (v.size() != count)
      throw RInputError(text("%s holds %lld values; %lld are needed (%s)", what(name).c_str(),
                             static_cast<long long>(v.size()), static_cast<long long>(count), because));
    return v;
  }
  std::vector<int> integers(const char* name, std::size_t least = 0) const {
    return at_least(int_values(plain(name), what(name)), name, least);
  }

 private:
  SEXP plain(const char* name) const {
    SEXP e = need(name);
    need_plain_numbers(e, what(name));
    return e;
  }
  template <class V>
  V at_least(V v, const char* name, std::size_t least) const {
    if (v.size() < least)
      throw RInputError(text("%s holds %lld values; %lld are needed", what(name).c_str(),
                             static_cast<long long>(v.size()), static_cast<long long>(least)));
    return v;
  }
};

// A protected R list with the given names, its elements still to be set.
inline SEXP named_list(Protector& protect, const std::vector<const char*>& names) {
  SEXP res = protect(r_alloc(VECSXP, static_cast<R_xlen_t>(names.size())));
  SEXP nm = protect(r_alloc(STRSXP, static_cast<R_xlen_t>(names.size())));
  for (std::size_t j = 0; j < names.size(); ++j)
    SET_STRING_ELT(nm, static_cast<R_xlen_t>(j), r_mkchar(names[j]));
  r_safe([&] {
    Rf_setAttrib(res, R_NamesSymbol, nm);
    return R_NilValue;
  });
  return res;
}

}  // namespace tamzel_r
