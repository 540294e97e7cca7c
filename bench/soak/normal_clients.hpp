#pragma once

// The clients that read every answer at full speed: keep-alive, a new
// connection per request, pipelined batches, and the ones that end with a
// request the server refuses.

#include "bench/soak/clients.hpp"

namespace soak {

Turn normalTurn(Client& client, const Traffic& traffic);

}  // namespace soak
