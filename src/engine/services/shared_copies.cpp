// The copies shared by the states kept over the passes of a fit.
#include "services/shared_copies.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Every copy handed out that someone still holds (a fit keeps a handful).
std::vector<std::weak_ptr<const HugePageVector<int32_t>>> g_copies;

void forget_expired() {
  g_copies.erase(std::remove_if(g_copies.begin(), g_copies.end(),
                                [](const auto& w) { return w.expired(); }),
                 g_copies.end());
}

// Whether c holds the m values from[0], from[stride], ...
bool holds(const HugePageVector<int32_t>& c, std::size_t skip, const int32_t* from, std::size_t m,
           std::size_t stride) {
  if (stride == 1)
    return m == 0 || std::memcmp(c.data() + skip, from, m * sizeof(int32_t)) == 0;
  for (std::size_t i = 0; i < m; ++i)
    if (c[skip + i] != from[i * stride]) return false;
  return true;
}

}  // namespace

SharedInts shared_copy(const int32_t* from, std::size_t n, std::size_t stride) {
  forget_expired();
  for (const auto& w : g_copies) {
    SharedInts c = w.lock();
    if (c && c->size() == n && holds(*c, 0, from, n, stride)) return c;
  }
  g_copies.reserve(g_copies.size() + 1);
  auto v = std::make_shared<HugePageVector<int32_t>>();
  v->reserve(n);
  for (std::size_t i = 0; i < n; ++i) v->push_back(from[i * stride]);
  SharedInts c = std::move(v);
  g_copies.push_back(c);
  return c;
}

SharedInts held_tail(const int32_t* from, std::size_t n, std::size_t stride) {
  forget_expired();
  SharedInts best;
  for (const auto& w : g_copies) {
    SharedInts c = w.lock();
    if (!c || c->empty() || c->size() > n || (best && c->size() <= best->size())) continue;
    const std::size_t m = c->size();
    if (holds(*c, 0, from + (n - m) * stride, m, stride)) best = c;
  }
  return best;
}
