// The command line of site_soak: its options, their defaults and their checks.

#include "bench/soak/options.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "bench/soak/clients.hpp"

namespace soak {

// Turns the command line into a checked Options value. A failed check ends the process through
// usage(), which does not return, so the code after it can count on the check having held. parse()
// takes names and values in pairs, then checks the values, and fills in the warm-up last because
// its default depends on the number of requests.
void usage(const char* why) {
  std::fprintf(stderr,
               "site_soak: %s\n"
               "usage: site_soak --dist DIR --server-pid PID [--port N] [--connections N]\n"
               "                 [--requests N] [--rounds N] [--threads N] [--warmup N] [--seed N]\n"
               "                 [--probe-interval-ms N] [--stall-seconds N] [--round-seconds N]\n"
               "                 [--modes keep-alive,new-connection,pipelined,refused,vanish-head,\n"
               "                          vanish-body,vanish-file,slow-reader]\n",
               why);
  std::exit(2);
}

namespace {

// The whole text has to be a decimal number: "12x" stops at the x and is refused. Negative values
// are refused too, so -1 stays free to mean that no warm-up was given.
long number(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (!end || *end || value < 0) usage("not a number");
  return value;
}

}  // namespace

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    // Checked before ++i, so that argv is not read past its last argument.
    if (i + 1 >= argc) usage(("missing value of " + name).c_str());
    const char* value = argv[++i];
    if (name == "--dist") options.dist = value;
    else if (name == "--port") options.port = static_cast<int>(number(value));
    else if (name == "--server-pid") options.serverPid = static_cast<int>(number(value));
    else if (name == "--connections") options.connections = static_cast<int>(number(value));
    else if (name == "--requests") options.requests = number(value);
    else if (name == "--rounds") options.rounds = static_cast<int>(number(value));
    else if (name == "--threads") options.threads = static_cast<int>(number(value));
    else if (name == "--warmup") options.warmup = number(value);
    else if (name == "--seed") options.seed = static_cast<std::uint64_t>(number(value));
    else if (name == "--probe-interval-ms") options.probeIntervalMs = static_cast<int>(number(value));
    else if (name == "--stall-seconds") options.stallSeconds = static_cast<int>(number(value));
    else if (name == "--round-seconds") options.roundSeconds = static_cast<int>(number(value));
    else if (name == "--modes") options.modes = value;
    else usage(("unknown option " + name).c_str());
  }
  if (options.dist.empty() || options.serverPid <= 0) usage("--dist and --server-pid are required");
  if (options.connections < 1 || options.rounds < 1 || options.threads < 1 || options.probeIntervalMs < 1)
    usage("connections, rounds, threads and the probe interval must be at least 1");
  // A thread without a connection would have nothing to do: 4 connections with 6 threads run on 4.
  options.threads = std::min(options.threads, options.connections);
  // With <= an empty name after a trailing comma is checked as well.
  for (std::size_t from = 0; !options.modes.empty() && from <= options.modes.size();) {
    // The last name has no comma after it; min turns npos into the end of the text.
    std::size_t comma = std::min(options.modes.find(',', from), options.modes.size());
    std::string name = options.modes.substr(from, comma - from);
    if (!isModeName(name)) usage(("unknown mode " + name).c_str());
    from = comma + 1;
  }
  // Negative only when not given: 50000 requests then warm up with 5000, 2000000 with 100000.
  if (options.warmup < 0) options.warmup = std::min(options.requests / 10, 100000L);
  return options;
}

}  // namespace soak
