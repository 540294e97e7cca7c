// The clients that vanish: in the middle of a head, in the middle of a declared
// body, or part way through the 100 MiB file; with a FIN or a reset, at once or
// a little later.

#include "bench/soak/vanishing_clients.hpp"

#include <algorithm>

namespace soak {

Turn vanishingTurn(Client& client, const Traffic& traffic) {
  Random& random = traffic.random;
  Turn turn;
  switch (client.mode) {
    case Mode::VanishInHead: {
      std::string request = ordinary(random, traffic.fixture, false).bytes;
      std::size_t end = request.find("\r\n\r\n");
      turn.vanishKind = "vanish in head";
      turn.vanishBytes = request.substr(0, static_cast<std::size_t>(random.pick(1, static_cast<long>(end) + 1)));
      break;
    }
    case Mode::VanishInBody: {
      long declared = random.chance(70) ? 100000 : 2000000;
      turn.vanishKind = "vanish in body";
      turn.vanishBytes =
          "POST /small.txt HTTP/1.1\r\nHost: soak\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" +
          std::string(static_cast<std::size_t>(random.pick(0, std::min<long>(declared - 1, 90000))), 'b');
      break;
    }
    default:  // VanishInFile: up to 8 MiB of the answer read and checked
      if (client.remaining-- <= 0) return Turn::closing();
      turn.requests.push_back(
          largeFileRequest("vanish in 100 MiB file", traffic.fixture, random.pick(0, 8 << 20), false));
      break;
  }
  turn.reset = random.chance(50);
  return turn;
}

std::optional<std::chrono::milliseconds> vanishDelay(Random& random) {
  if (random.chance(50)) return std::nullopt;
  return std::chrono::milliseconds(random.pick(1, 50));
}

}  // namespace soak
