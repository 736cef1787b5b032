// Read-only copies of integer arrays that the states kept over the passes
// of a fit hold.  Two states that keep the same bytes (the links of the
// equations as the forming left them, and as the ordering found them when
// the inverse variance matrices added no node) share one copy instead of
// holding tens of megabytes twice; a state whose values end with those of
// a copy held shares that copy for its end.  A copy is never written after
// it is made, and lives while any state holds it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "services/large_buffer.h"

using SharedInts = std::shared_ptr<const HugePageVector<int32_t>>;

// A copy of the n values from[0], from[stride], ..., from[(n - 1) * stride]:
// a copy already held of exactly these values when there is one, else a new
// one.  Throws std::bad_alloc.
SharedInts shared_copy(const int32_t* from, std::size_t n, std::size_t stride = 1);

// The longest copy held, of at least one value, whose values are the last
// ones of the n values read as by shared_copy; none when no copy held is.
// A state that keeps a copy of a range whose end another state keeps holds
// its own copy of the rest only (the selected inverse's layout and the plan
// of its walks both keep the columns of the stored rows up to the last).
SharedInts held_tail(const int32_t* from, std::size_t n, std::size_t stride = 1);

// The values a copy holds (none for an empty pointer).
inline std::size_t copy_size(const SharedInts& c) { return c ? c->size() : 0; }
inline const int32_t* copy_data(const SharedInts& c) { return c ? c->data() : nullptr; }
