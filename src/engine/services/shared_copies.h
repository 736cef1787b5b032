// Read-only copies of integer arrays that the states kept over the passes
// of a fit hold.  Two states that keep the same bytes (the links of the
// equations as the forming left them, and as the ordering found them when
// the inverse variance matrices added no node) share one copy instead of
// holding tens of megabytes twice.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "services/large_buffer.h"

using SharedInts = std::shared_ptr<const HugePageVector<int32_t>>;

// A copy of from[0, n): a copy already held of exactly these values when
// there is one, else a new one.  Throws std::bad_alloc.
SharedInts shared_copy(const int32_t* from, std::size_t n);

// The values a copy holds (none for an empty pointer).
inline std::size_t copy_size(const SharedInts& c) { return c ? c->size() : 0; }
inline const int32_t* copy_data(const SharedInts& c) { return c ? c->data() : nullptr; }
