// The clients that read every answer at full speed: keep-alive, a new
// connection per request, pipelined batches, and the ones that end with a
// request the server refuses.

#include "bench/soak/normal_clients.hpp"

namespace soak {

Turn normalTurn(Client& client, const Traffic& traffic) {
  Random& random = traffic.random;
  Turn turn;
  switch (client.mode) {
    case Mode::KeepAlive:
      if (client.remaining-- <= 0 || !traffic.budgetLeft) return Turn::closing();
      turn.requests.push_back(ordinary(random, traffic.fixture, client.finalClose && client.remaining == 0));
      break;
    case Mode::NewConnection:
      if (client.remaining-- <= 0) return Turn::closing();
      if (random.chance(25)) {  // HTTP/1.0 without keep-alive: no Connection field, then the end
        Request request;
        request.bytes = "GET /small.txt HTTP/1.0\r\n\r\n";
        request.expect.kind = "HTTP/1.0 close";
        request.expect.http10 = request.expect.closes = true;
        expectWhole(request.expect, traffic.fixture.small);
        turn.requests.push_back(std::move(request));
      } else {
        turn.requests.push_back(ordinary(random, traffic.fixture, true));
      }
      break;
    case Mode::Pipelined: {
      if (client.remaining-- <= 0 || !traffic.budgetLeft) return Turn::closing();
      int batch = static_cast<int>(random.pick(2, random.chance(30) ? 64 : 16));
      for (int i = 0; i < batch; ++i) {
        Request request = ordinary(random, traffic.fixture, client.finalClose && client.remaining == 0 && i == batch - 1);
        if (random.chance(30)) {  // padding moves where the requests meet the server's read buffer
          std::size_t blank = request.bytes.find("\r\n") + 2;
          request.bytes.insert(blank,
                               "X-Pad: " + std::string(static_cast<std::size_t>(random.pick(0, 300)), 'x') + "\r\n");
        }
        turn.requests.push_back(std::move(request));
      }
      break;
    }
    default:  // ServerRefusal: its last request is refused, and the server closes
      turn.requests.push_back(client.remaining-- > 0 ? ordinary(random, traffic.fixture, false) : refused(random));
      break;
  }
  return turn;
}

}  // namespace soak
