#pragma once

// The clients that vanish: in the middle of a head, in the middle of a declared
// body, or part way through the 100 MiB file; with a FIN or a reset, at once or
// a little later.

#include <chrono>
#include <optional>

#include "bench/soak/clients.hpp"

namespace soak {

Turn vanishingTurn(Client& client, const Traffic& traffic);

// How long a client whose bytes are out waits before it goes; none: at once.
std::optional<std::chrono::milliseconds> vanishDelay(Random& random);

}  // namespace soak
