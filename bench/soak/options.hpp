#pragma once

// The command line of site_soak: its options, their defaults and their checks.

#include <cstdint>
#include <string>

namespace soak {

struct Options {
  std::string dist;
  int port = 3000;
  int serverPid = 0;
  int connections = 2000;
  long requests = 1000000;
  int rounds = 3;
  int threads = 6;
  long warmup = -1;  // -1: a tenth of the budget, at most 100000
  std::uint64_t seed = 1;
  int probeIntervalMs = 5;
  int stallSeconds = 15;
  int roundSeconds = 600;
  std::string modes;  // comma-separated names of client kinds; empty: all
};

// Says why, prints the usage and ends the run with status 2.
[[noreturn]] void usage(const char* why);

Options parse(int argc, char** argv);

}  // namespace soak
