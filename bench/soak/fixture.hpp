#pragma once

// The files under --dist that the answers are checked against, as
// bench/make_fixture.sh makes them, and the listing page the server must give
// for their 1000-entry directory.

#include <string>
#include <string_view>

#include "bench/soak/options.hpp"

namespace soak {

struct Fixture {
  std::string small, index, medium, listing, mediumType;
  std::string_view large;  // mapped, 100 MiB
};

// Reads the fixture and asks the server for the medium file's type; a missing
// or unexpected fixture, or a server that does not answer, ends the run with
// status 2.
Fixture loadFixture(const Options& options);

}  // namespace soak
