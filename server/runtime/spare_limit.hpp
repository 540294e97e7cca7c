#pragma once

#include <cstddef>

namespace site {

// The one limit on what a worker keeps for reuse (spare frames, buffers,
// request records, field maps): each list holds at most this many, and what
// comes back beyond that is freed. That absorbs the churn of a busy worker
// without holding the peak of a burst for ever. A spare that grew past its
// kind's usual size is freed too (see each kind).
inline constexpr std::size_t spareLimit = 32;

}  // namespace site
