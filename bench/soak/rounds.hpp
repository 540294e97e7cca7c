#pragma once

// The run as a whole: the probe, a warm-up round and the measured rounds with
// the server's descriptors and memory after each, the final tables, and the
// verdict.

#include "bench/soak/fixture.hpp"
#include "bench/soak/options.hpp"

namespace soak {

// Prints as it goes; returns the exit status: 0 when every answer was the
// expected one and the server's descriptors did not grow, 1 otherwise.
int runSoak(const Options& options, const Fixture& fixture);

}  // namespace soak
