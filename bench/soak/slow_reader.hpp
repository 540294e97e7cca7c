#pragma once

// The slow reader: a 4 KiB receive buffer and at most 2 KiB read every 1 to
// 4 ms, so that the server's writes wait on it; it fetches the 64 KiB file, the
// listing, or part of the 100 MiB file, each on a connection of its own.

#include <chrono>
#include <cstddef>

#include "bench/soak/clients.hpp"

namespace soak {

// A small window makes the server's writes wait on us.
inline constexpr int slowReceiveBuffer = 4096;

Turn slowReaderTurn(Client& client, const Traffic& traffic);

// How much one read takes, and the pause before the next.
std::size_t slowReadSize(Random& random);
std::chrono::milliseconds slowPause(Random& random);

}  // namespace soak
