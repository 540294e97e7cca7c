#pragma once

// The requests the clients send, each with what it must get back: the weighted
// mix of ordinary ones, the ones the server refuses by itself, and a GET of the
// large file that the client leaves part way.

#include <string>

#include "bench/soak/expected.hpp"
#include "bench/soak/fixture.hpp"
#include "bench/soak/random.hpp"

namespace soak {

struct Request {
  std::string bytes;
  Expect expect;
};

// One request whose answer leaves the connection open (unless `close`).
Request ordinary(Random& random, const Fixture& fixture, bool close);

// A request the server refuses by itself, closing the connection.
Request refused(Random& random);

// GET of the 100 MiB file whose answer is compared for its first `limit` bytes
// and then left.
Request largeFileRequest(const char* kind, const Fixture& fixture, long limit, bool close);

}  // namespace soak
