// The workspace of the last fit, kept for the next one.  A fit's workspace
// is hundreds of megabytes of address space of which it writes a part:
// taken afresh, every page it writes must be found and cleared by the system
// (on a virtual machine by its host too, at several microseconds a page),
// where clearing the pages the last fit wrote costs a fraction of that.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "services/large_buffer.h"
#include "services/sanitizer_build.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define AIREML_HAS_VALGRIND_H 1
#endif
#endif

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#if defined(__linux__)
// Whether the library runs under valgrind.
bool under_valgrind() {
#if AIREML_HAS_VALGRIND_H
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}
#endif

KeptWorkspace g_kept;
std::size_t g_written = 0;  // bytes of the pages the kept workspace wrote

#if defined(__linux__)
// Calls f(from, bytes) for each run of the pages of [p, p + bytes) that have
// been written since they were mapped: present in memory or swapped out.
// A private anonymous page that is neither reads as zero.  False when the
// page map cannot be read.
// Whether the page map marks a page this process has just written as present
// or swapped out: an emulated or restricted map that reads all zeros would
// make written pages look untouched.  Asked once.
bool page_map_truthful() {
  static const bool truthful = [] {
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return false;
    const std::size_t size = static_cast<std::size_t>(page_size);
    void* probe = std::aligned_alloc(size, size);
    if (probe == nullptr) return false;
    *static_cast<volatile char*>(probe) = 1;
    bool ok = false;
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::uint64_t entry = 0;
      const off_t at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(probe) / size * 8);
      if (pread(fd, &entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry))
        ok = (entry & ((std::uint64_t(1) << 63) | (std::uint64_t(1) << 62))) != 0;
      close(fd);
    }
    std::free(probe);
    return ok;
  }();
  return truthful;
}

template <class F>
bool written_runs(const void* p, std::size_t bytes, F&& f) {
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0 || bytes == 0) return bytes == 0;
  if (!page_map_truthful()) return false;
  const std::uintptr_t size = static_cast<std::uintptr_t>(page_size);
  const std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t hi = lo + bytes;
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  constexpr std::uint64_t kPresent = std::uint64_t(1) << 63, kSwapped = std::uint64_t(1) << 62;
  std::vector<std::uint64_t> entries(8192);
  bool ok = true;
  std::uintptr_t run = 0, run_end = 0;  // the run being gathered (empty when equal)
  for (std::uintptr_t page = lo / size; page * size < hi && ok;) {
    const std::uintptr_t last = (hi - 1) / size;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uintptr_t>(entries.size(), last - page + 1));
    const ssize_t want = static_cast<ssize_t>(count * sizeof(std::uint64_t));
    if (pread(fd, entries.data(), static_cast<size_t>(want), static_cast<off_t>(page * 8)) != want) {
      ok = false;
      break;
    }
    for (std::size_t i = 0; i < count; ++i, ++page) {
      if ((entries[i] & (kPresent | kSwapped)) == 0) continue;
      const std::uintptr_t from = std::max(page * size, lo), to = std::min((page + 1) * size, hi);
      if (from != run_end) {
        if (run != run_end) f(reinterpret_cast<char*>(run), run_end - run);
        run = from;
      }
      run_end = to;
    }
  }
  close(fd);
  if (ok && run != run_end) f(reinterpret_cast<char*>(run), run_end - run);
  return ok;
}
#endif

}  // namespace

bool keep_workspace(double* p, std::size_t n) noexcept {
#if defined(__linux__)
  if (kSanitizerBuild || p == nullptr || n > static_cast<std::size_t>(-1) / sizeof(double) ||
      n * sizeof(double) < kFreshPagesFrom)
    return false;
  release_kept_workspace();
  std::size_t written = 0;
  const std::size_t cap = kept_memory_cap();
  if (!written_runs(p, n * sizeof(double), [&](char*, std::size_t bytes) { written += bytes; }) ||
      written > cap)
    return false;
  trim_kept_huge_blocks(cap - written);
  g_kept = {p, n};
  g_written = written;
  allow_taking_back(p, n * sizeof(double));
  return true;
#else
  (void)p;
  (void)n;
  return false;
#endif
}

KeptWorkspace take_kept_workspace(std::size_t n) noexcept {
#if defined(__linux__)
  if (g_kept.p == nullptr) return {};
  if (g_kept.n < n || g_kept.n / 2 > n) {
    release_kept_workspace();
    return {};
  }
  const KeptWorkspace k = g_kept;
  g_kept = {};
  g_written = 0;
  if (!written_runs(k.p, k.n * sizeof(double),
                    [](char* from, std::size_t bytes) { std::memset(from, 0, bytes); })) {
    std::free(k.p);
    return {};
  }
  return k;
#else
  (void)n;
  return {};
#endif
}

void zero_written_pages(void* p, std::size_t bytes) noexcept {
  if (p == nullptr || bytes == 0) return;
#if defined(__linux__)
  // Reading the page map costs a few system calls: small ranges are cleared.
  // So is everything under valgrind, which takes heap memory for undefined
  // until it is written.
  constexpr std::size_t kMapFrom = std::size_t(1) << 20;
  if (!kSanitizerBuild && !under_valgrind() && bytes >= kMapFrom) {
    try {
      if (written_runs(p, bytes, [](char* from, std::size_t n) { std::memset(from, 0, n); }))
        return;
    } catch (const std::bad_alloc&) {
    }
  }
#endif
  std::memset(p, 0, bytes);
}

void release_kept_workspace() noexcept {
  std::free(g_kept.p);
  g_kept = {};
  g_written = 0;
}

std::size_t kept_workspace_doubles() { return g_kept.n; }

std::size_t kept_workspace_bytes() { return g_written; }
