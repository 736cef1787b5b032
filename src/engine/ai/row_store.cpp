// The row store W'R^-1 WV: one sparse row of working-variate columns per
// equation, a free list of recycled cells, and the scratch file to which whole
// rows move when the store runs short.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <random>
#include <string>
#include <vector>
#include <algorithm>

#include "ai/ai.h"
#include "equations/equations.h"
#include "services/services.h"

namespace {

constexpr double kTiny = kWvTiny;
constexpr int kDebugUnit = 19;

// Dense rows of more doubles than this (256 MB) are not made.
constexpr size_t kMostDenseRows = size_t(1) << 25;

std::string& scratch_dir() {
  static std::string dir;
  return dir;
}

// Takes a new cell: the free head when the free list is not empty, else the
// cell behind the last used one.  0 when the store has no room.
int64_t new_cell(WvStore& st, int32_t e, bool front) {
  WvCell& fh = st.cell(st.freehead);
  if (fh.next != 0) {
    const int64_t n = st.freehead;
    st.freehead = fh.next;
    --st.freecount;
    return n;
  }
  if (st.freecount > 0) {
    unit_write(kDebugUnit, " STOP: K7VWVV %s %d %lld %lld\n", front ? "IB" : "IA", e,
               static_cast<long long>(st.freecount), static_cast<long long>(st.freehead));
    st.freecount = 0;
  }
  if (st.used + 1 > st.capacity) return 0;
  return ++st.used;
}

void fail(WvStore& st) { st.freecount = -st.capacity; }

}  // namespace

void wv_set_scratch_directory(const std::string& dir) { scratch_dir() = dir; }
const std::string& wv_scratch_directory() { return scratch_dir(); }

bool WvSpill::open() {
  close();
  const std::string& dir = scratch_dir();
  if (dir.empty()) return false;
  static std::atomic<unsigned> serial{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned long long tag =
        (static_cast<unsigned long long>(rd()) << 20) ^
        static_cast<unsigned long long>(
            std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<unsigned long long>(++serial) << 40);
    char name[64];
    std::snprintf(name, sizeof name, "TEMPWV-%016llx", tag);
    const std::string candidate = dir + "/" + name;
    // "x": exclusive creation, so an existing file is never opened or truncated.
    std::FILE* f = std::fopen(candidate.c_str(), "w+bx");
    if (f != nullptr) {
      file = f;
      path = candidate;
      return true;
    }
  }
  return false;
}

void WvSpill::close() {
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
  }
  if (!path.empty()) {
    std::remove(path.c_str());
    path.clear();
  }
  inbuf = 0;
}

bool WvSpill::write_record(int32_t r) {
  if (file == nullptr || r < 1) return false;
  if (r == inbuf) inbuf = 0;
  if (fill < L) {
    wcol[fill] = 0;
    wval[fill] = 0.0;
  }
  const long bytes = 12L * L;
  if (std::fseek(file, static_cast<long>(r - 1) * bytes, SEEK_SET) != 0) return false;
  if (std::fwrite(wval, sizeof(double), L, file) != static_cast<size_t>(L)) return false;
  if (std::fwrite(wcol, sizeof(int32_t), L, file) != static_cast<size_t>(L)) return false;
  return std::fflush(file) == 0;
}

bool WvSpill::read_record(int32_t r) {
  if (file == nullptr || r < 1) return false;
  if (r == inbuf) return true;
  inbuf = 0;
  const long bytes = 12L * L;
  if (std::fseek(file, static_cast<long>(r - 1) * bytes, SEEK_SET) != 0) return false;
  if (std::fread(rval, sizeof(double), L, file) != static_cast<size_t>(L)) return false;
  if (std::fread(rcol, sizeof(int32_t), L, file) != static_cast<size_t>(L)) return false;
  inbuf = r;
  return true;
}

bool wv_read_spilled_row(WvSpill& sp, const WvCell& head, double* w, int32_t nwv) {
  const int64_t code = -static_cast<int64_t>(head.column) - 1;
  const int32_t R = static_cast<int32_t>(code / sp.L);
  const int32_t p = static_cast<int32_t>(code % sp.L) + 1;
  const int32_t n = static_cast<int32_t>(head.value);
  if (!sp.read_record(R + 1)) return false;
  w[0] += sp.rval[p - 1];
  // Never read past the record, whatever the stub says.
  const int32_t last = std::min(p + n - 1, sp.L);
  for (int32_t i = p + 1; i <= last; ++i) {
    const int32_t c = sp.rcol[i - 1];
    if (c >= 1 && c <= nwv) w[c - 1] += sp.rval[i - 1];
  }
  return true;
}

bool wv_rows_never_spill(const WvStore& st, int32_t nwv, int32_t neq) {
  // The heads, the free list's head, nwv - 1 cells behind each head, and
  // the 2 nwv cells that k7vwvv_ keeps in hand before it spills.
  const int64_t live = int64_t(neq) + 1 + int64_t(neq) * (nwv - 1) + 1;
  return st.capacity - 2 * int64_t(nwv) >= std::max(st.used, live);
}

namespace {

// The storage of the dense rows, kept from one pass to the next.
HugePageVector<double> g_kept_values;

}  // namespace

void release_kept_wv_rows() { HugePageVector<double>().swap(g_kept_values); }

WvDenseRows::~WvDenseRows() {
  if (passes_kept() && values.capacity() > g_kept_values.capacity()) {
    values.clear();
    values.swap(g_kept_values);
  }
}

bool WvDenseRows::start(int32_t n, int32_t neq) {
  const size_t count = (static_cast<size_t>(neq) + 1) * static_cast<size_t>(n);
  if (n < 1 || neq < 1 || count > kMostDenseRows) return false;
  if (passes_kept() && values.capacity() < g_kept_values.capacity()) values.swap(g_kept_values);
  try {
    values.assign(count, 0.0);
    cell.assign(count, 0);
    held.assign(static_cast<size_t>(neq) + 1, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  nwv = n;
  nrows = neq + 1;
  return true;
}

void wv_hold_rows_densely(WvStore& st, WvDenseRows& rows, int32_t nwv, int32_t neq) {
  st.dense = nullptr;
  if (nwv < 1 || neq < 2 || !wv_rows_never_spill(st, nwv, neq)) return;
  if (rows.start(nwv, neq)) st.dense = &rows;
}

void wv_lists_from_dense(WvStore& st, int32_t neq) {
  WvDenseRows& rows = *st.dense;
  st.dense = nullptr;
  int64_t last = neq + 1;  // the last cell taken
  for (int32_t e = 1; e <= neq && e < rows.nrows; ++e) {
    if (!rows.held[e]) continue;
    const double* v = rows.row(e);
    const char* has = rows.cells(e);
    int64_t at = 0;  // the row's last cell
    for (int32_t i = 0; i < rows.nwv; ++i) {
      if (!has[i]) continue;
      if (at == 0) {
        at = e;
      } else {
        if (last + 1 > st.capacity) return fail(st);
        st.cell(at).next = static_cast<int32_t>(++last);
        at = last;
      }
      st.cell(at) = WvCell{i + 1, 0, v[i]};
    }
  }
}

void k7vwvt_(WvStore& st, const int32_t& nwv, const int32_t& lowest, const int32_t& neq,
             const int32_t* eqtable, WvSpill& sp) {
  auto final_check = [&] {
    if (st.freecount + st.capacity - st.used < nwv) fail(st);
  };
  if (sp.unit == 0 || sp.wval == nullptr || sp.L < nwv + 1) return final_check();
  if (sp.unit < 0) {
    sp.unit = -sp.unit;
    if (!sp.open()) {
      unit_write(kDebugUnit, "TEMPWV cannot be created\n");
      sp.unit = 0;
      return final_check();
    }
    sp.records = 0;
    sp.fill = 0;
    unit_write(kDebugUnit, "TEMPWV %d\n", sp.L);
  }
  // Count the free list.
  int64_t count = 0, last = st.freehead;
  for (int64_t c = st.freehead; c >= 1 && c <= st.capacity && st.cell(c).next != 0;
       c = st.cell(c).next) {
    ++count;
    last = c;
    if (count > st.capacity) break;
  }
  if (count != st.freecount) {
    unit_write(kDebugUnit, "NFREE ERROR %lld %lld %lld\n", static_cast<long long>(count),
               static_cast<long long>(st.freecount), static_cast<long long>(last));
    st.freecount = count;
  }
  auto put = [&](int32_t col, double v) {
    sp.wcol[sp.fill] = col;
    sp.wval[sp.fill] = v;
    ++sp.fill;
  };
  // Gives the chain behind head e to the free list.
  auto free_chain = [&](WvCell& h) {
    int64_t len = 0, tail = 0;
    for (int64_t c = h.next; c > 0; c = st.cell(c).next) {
      ++len;
      tail = c;
    }
    if (len == 0) return;
    st.cell(tail).next = static_cast<int32_t>(st.freehead);
    st.freehead = h.next;
    st.freecount += len;
  };
  // Turns head e into the stub of the row just put from `first`, and writes
  // the buffer out when the next row might not fit.  False on a file error.
  bool reached = false;
  auto close_row = [&](WvCell& h, int32_t first) {
    const int32_t entries = sp.fill - first;  // after the marker
    h.column = -(sp.records * sp.L + first);
    h.next = 0;
    h.value = static_cast<double>(static_cast<float>(entries) + 1.01f);
    if (sp.fill + nwv > sp.L) {
      if (!sp.write_record(sp.records + 1)) return false;
      ++sp.records;
      sp.fill = 0;
      if (st.freecount > 10 * static_cast<int64_t>(nwv)) reached = true;
    }
    return true;
  };
  auto flush = [&] {
    if (sp.fill == 0) return true;
    if (!sp.write_record(sp.records + 1)) return false;
    ++sp.records;
    sp.fill = 0;
    return true;
  };
  // Phase 1: move whole resident rows, from the highest, to the file.
  for (int32_t e = neq; e > lowest && !reached; --e) {
    WvCell& h = st.cell(e);
    if (h.column <= 0 || h.next <= 0) continue;
    const int32_t eq = sp.mode == 0 ? e : eqtable[2 * (e - 1) + 1];
    if (eq >= 1 && eq <= neq && eqtable[2 * (eq - 1)] < 0)
      unit_write(kDebugUnit, "Sing WV %d %d %d\n", sp.mode, e, eqtable[2 * (eq - 1)]);
    const int32_t first = sp.fill + 1;
    if (h.column == 1) {
      put(-e, h.value);
    } else {
      put(-e, 0.0);
      if (std::fabs(h.value) > kTiny) put(h.column, h.value);
    }
    for (int64_t c = h.next; c > 0; c = st.cell(c).next)
      if (std::fabs(st.cell(c).value) > kTiny) put(st.cell(c).column, st.cell(c).value);
    free_chain(h);
    if (!close_row(h, first)) return fail(st);
  }
  if (!reached) {
    if (sp.fill > 0)
      unit_write(kDebugUnit, "In WVT: WVXP too big %d + %d > %d %lld %d %d %d %d %d\n", sp.fill,
                 nwv, sp.L, static_cast<long long>(st.freecount), sp.records, lowest, neq, nwv,
                 sp.mode);
    if (!flush()) return fail(st);
    // Phase 2: rows spilled earlier that have gained cells since are read
    // back, merged with their cells and written again as one row.
    std::vector<double> merged(static_cast<size_t>(nwv), 0.0);
    for (int32_t e = neq; e > lowest && !reached; --e) {
      WvCell& h = st.cell(e);
      if (h.column >= 0 || h.next <= 0) continue;
      std::fill(merged.begin(), merged.end(), 0.0);
      if (!wv_read_spilled_row(sp, h, merged.data(), nwv)) return fail(st);
      for (int64_t c = h.next; c > 0; c = st.cell(c).next)
        merged[st.cell(c).column - 1] += st.cell(c).value;
      free_chain(h);
      const int32_t first = sp.fill + 1;
      put(-e, merged[0]);
      for (int32_t k = 2; k <= nwv; ++k)
        if (std::fabs(merged[k - 1]) > kTiny) put(k, merged[k - 1]);
      if (!close_row(h, first)) return fail(st);
    }
    if (!flush()) return fail(st);
  }
  final_check();
}

void k7vwvv_(WvStore& st, const int32_t& e, const double& coef, const double* wvs,
             const int32_t& nwv, const int32_t& lowest, const int32_t& neq,
             const int32_t* eqtable, WvSpill& sp, const int32_t& trace) {
  if (std::fabs(coef) < kTiny) return;
  if (st.capacity - 2 * static_cast<int64_t>(nwv) < st.used && st.freecount < nwv) {
    k7vwvt_(st, nwv, lowest, neq, eqtable, sp);
    if (trace) unit_write(kDebugUnit, "EX K7VWVT a\n");
    if (st.freecount < 0) return;
  }
  if (st.used > st.capacity || e < 1 || e > st.capacity) {
    unit_write(kDebugUnit, " STOP: K7VWVV a %lld %lld %lld %lld %d\n",
               static_cast<long long>(st.used), static_cast<long long>(st.capacity),
               static_cast<long long>(st.freecount), static_cast<long long>(st.freehead), e);
    return fail(st);
  }
  int64_t a = e;
  for (int32_t k = 1; k <= nwv; ++k) {
    const double v = wvs[k - 1] * coef;
    if (std::fabs(v) <= kTiny) continue;
    for (;;) {
      if (a < 1 || a > st.capacity) {
        unit_write(kDebugUnit, " STOP: K7VWVV b %lld %lld %lld\n", static_cast<long long>(a),
                   static_cast<long long>(st.used), static_cast<long long>(st.capacity));
        return fail(st);
      }
      WvCell& c = st.cell(a);
      if (c.column == 0) {
        c.column = k;
        c.value = v;
        break;
      }
      if (c.column == k) {
        c.value += v;
        break;
      }
      if (c.column > k) {
        const int64_t n = new_cell(st, e, true);
        if (n == 0) return fail(st);
        WvCell& cc = st.cell(a);
        st.cell(n) = cc;
        cc = WvCell{k, static_cast<int32_t>(n), v};
        break;
      }
      if (c.next > 0) {
        a = c.next;
        continue;
      }
      const int64_t n = new_cell(st, e, false);
      if (n == 0) return fail(st);
      st.cell(a).next = static_cast<int32_t>(n);
      st.cell(n) = WvCell{k, 0, v};
      a = n;
      break;
    }
  }
}

void k7vwvd_(const WvStore& st, const int32_t& first, const int32_t& last, const int32_t& unit) {
  for (int32_t e = std::max(first, 1); e <= last && e <= st.capacity; ++e) {
    // The row's cells (head, then its chain) in groups of up to six; a
    // group that starts on an empty head or a stub writes no line.
    int64_t c = e;
    while (c > 0 && c <= st.capacity) {
      const bool write = st.cell(c).column > 0;
      if (write) unit_write(unit, "%8d", e);
      for (int32_t k = 0; k < 6 && c > 0 && c <= st.capacity; ++k) {
        if (write) unit_write(unit, " %6d %13.5e", st.cell(c).column, st.cell(c).value);
        c = st.cell(c).next;
      }
      if (write) unit_write(unit, "\n");
    }
  }
}

// The dense AI block.  After the absorption the equations of positions
// neq .. neqd+1 are gone; what is left of the augmented matrix
//   [ C_dd   B  ]   (dense positions 2..neqd; B = their rows of W'R^-1 WV)
//   [ B'   WV'R^-1 WV ]
// is known in factored form: each dense position k has its pivot d_k, its
// multipliers l_km / d_k into the dense positions m < k (the dense block)
// and v_k / d_k into the working-variate columns (v_k its row of the store
// as it was absorbed, kept linked for this), and the working-variate block
// is reduced to the AI matrix.  Laid out as one packed matrix, working
// variates first, the AI block is factored in place (from its last row) and
// the inverse of the whole is then formed row by row from the first; its
// dense part goes to the target, with the dense block's response column.
void k7vwvk_(double* target, const double* dense, const WvStore& st, const int32_t& nwv,
             const double* ai, double* work, const int32_t& neqd, const int64_t& LSSP,
             const int32_t& neq, const int32_t* eqtable, const double* vsoln,
             const int32_t& debug, const int32_t& unit) {
  const int64_t nv = nwv, nd = std::min(neqd, neq), t = nv + nd - 1;  // order of the block
  auto B = [work](int64_t i, int64_t j) -> double& {
    return i >= j ? work[i * (i - 1) / 2 + j - 1] : work[j * (j - 1) / 2 + i - 1];
  };
  auto D = [dense](int64_t i, int64_t j) { return dense[i * (i - 1) / 2 + j - 1]; };
  auto P = [](int64_t i) { return i * (i - 1) / 2; };  // packed start of row i
  double* w = work + P(t + 1);  // one row of scratch behind the block
  std::fill(work, work + P(t + 1), 0.0);
  std::copy(ai, ai + P(nv + 1), work);
  std::fill(target, target + LSSP, 0.0);

  // Rows of the dense positions.
  for (int64_t k = 2; k <= nd; ++k) {
    const int32_t e = eqtable[2 * (k - 1) + 1];
    const double d = D(k, k);
    // A position the absorption passed over (singular, or taking no part)
    // keeps a zero row, as does a pivot of 1e-10 or less.
    if (d <= 1e-10 || vsoln[k - 1] == 0.0 || e < 1 || e > neq || eqtable[2 * (e - 1)] < 0)
      continue;
    const int64_t r = nv + k - 1;
    const WvCell& head = st.cell(k);
    if (head.column > 0) {
      B(r, head.column) = head.value / d;
      for (int64_t c = head.next; c > 0; c = st.cell(c).next)
        B(r, st.cell(c).column) += st.cell(c).value / d;
    }
    for (int64_t m = 2; m < k; ++m) B(r, nv + m - 1) = D(k, m) / d;
    B(r, r) = 1.0 / d;
  }
  if (debug)
    for (int64_t r = nv + 1; r <= std::min<int64_t>(t, nv + 5); ++r)
      unit_write(unit, " AIk row %lld diagonal %g\n", static_cast<long long>(r), B(r, r));

  // The working-variate rows, eliminated from the last: a pivot below
  // max(1e-8 x its AI diagonal, 1e-12) drops its row and column.
  auto drop = [&](int64_t i) {
    for (int64_t j = 1; j <= t; ++j) B(i, j) = 0.0;
  };
  for (int64_t i = nv; i >= 1; --i) {
    const double p = B(i, i);
    const bool usable = i == 1 ? p > 1e-12 : p >= std::max(1e-8 * ai[P(i) + i - 1], 1e-12);
    if (!usable) {
      drop(i);
      continue;
    }
    for (int64_t j = 1; j < i; ++j) {
      const double a = B(i, j);
      if (a == 0.0) continue;
      for (int64_t l = 1; l <= j; ++l) B(j, l) -= a * B(i, l) / p;
    }
    for (int64_t j = 1; j < i; ++j) B(i, j) /= p;
    B(i, i) = 1.0 / p;
  }

  // The inverse Z, row by row: with the multipliers u_rj (j < r) and the
  // reciprocal pivot of row r, Z(r, j) = -sum_l u_rl Z(l, j) for j < r and
  // Z(r, r) = 1/p_r - sum_l u_rl Z(r, l).
  for (int64_t r = 2; r <= t; ++r) {
    for (int64_t j = 1; j < r; ++j) {
      double s = 0.0;
      for (int64_t l = 1; l < r; ++l) s -= B(r, l) * B(l, j);
      w[j - 1] = s;
    }
    double diag = B(r, r);
    for (int64_t l = 1; l < r; ++l) diag -= B(r, l) * w[l - 1];
    for (int64_t j = 1; j < r; ++j) B(r, j) = w[j - 1];
    B(r, r) = diag;
  }

  for (int64_t k = 2; k <= nd; ++k) {
    target[P(k)] = D(k, 1);
    for (int64_t m = 2; m <= k; ++m) target[P(k) + m - 1] = B(nv + k - 1, nv + m - 1);
  }
  if (debug)
    for (int64_t k = 2; k <= std::min<int64_t>(nd, 6); ++k)
      unit_write(unit, " AIi %lld %g %g\n", static_cast<long long>(k), target[P(k)],
                 target[P(k) + k - 1]);
}
