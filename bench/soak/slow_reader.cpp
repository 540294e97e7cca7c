// The slow reader: a 4 KiB receive buffer and at most 2 KiB read every 1 to
// 4 ms, so that the server's writes wait on it; it fetches the 64 KiB file, the
// listing, or part of the 100 MiB file, each on a connection of its own.

#include "bench/soak/slow_reader.hpp"

namespace soak {

Turn slowReaderTurn(Client& client, const Traffic& traffic) {
  Random& random = traffic.random;
  if (client.remaining-- <= 0) return Turn::closing();
  Turn turn;
  long which = random.pick(0, 2);
  if (which == 2) {
    turn.requests.push_back(
        largeFileRequest("slow reader, 100 MiB file", traffic.fixture, random.pick(64 << 10, 1 << 20), true));
    return turn;
  }
  Request request;
  request.expect.closes = true;
  if (which == 0) {
    request.expect.kind = "slow reader, 64 KiB file";
    expectWhole(request.expect, traffic.fixture.medium);
    request.bytes = "GET /medium.bin HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n";
  } else {
    request.expect.kind = "slow reader, listing";
    expectListing(request.expect, traffic.fixture);
    request.bytes = "GET /many/ HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n";
  }
  turn.requests.push_back(std::move(request));
  return turn;
}

std::size_t slowReadSize(Random& random) { return static_cast<std::size_t>(random.pick(256, 2048)); }

std::chrono::milliseconds slowPause(Random& random) { return std::chrono::milliseconds(random.pick(1, 4)); }

}  // namespace soak
