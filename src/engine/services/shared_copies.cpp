// The copies shared by the states kept over the passes of a fit.
#include "services/shared_copies.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Every copy handed out that someone still holds (a fit keeps a handful).
std::vector<std::weak_ptr<const HugePageVector<int32_t>>> g_copies;

}  // namespace

SharedInts shared_copy(const int32_t* from, std::size_t n) {
  g_copies.erase(std::remove_if(g_copies.begin(), g_copies.end(),
                                [](const auto& w) { return w.expired(); }),
                 g_copies.end());
  for (const auto& w : g_copies) {
    SharedInts c = w.lock();
    if (c && c->size() == n && (n == 0 || std::memcmp(c->data(), from, n * sizeof(int32_t)) == 0))
      return c;
  }
  g_copies.reserve(g_copies.size() + 1);
  SharedInts c = std::make_shared<const HugePageVector<int32_t>>(from, from + n);
  g_copies.push_back(c);
  return c;
}
