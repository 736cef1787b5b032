// The row store W'R^-1 WV: one sparse row of working-variate columns per
// equation, a free list of recycled cells, and the scratch file to which whole
// rows move when the store runs short.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>
#include <algorithm>

#include "ai/ai.h"
#include "services/services.h"

namespace {

constexpr double kTiny = 1e-15;
constexpr int kDebugUnit = 19;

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
