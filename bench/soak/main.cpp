// site_soak: a bounded soak load against the running server binary.
//
//   site_soak --dist DIR --server-pid PID [--port 3000] [--connections 2000]
//             [--requests 1000000] [--rounds 3] [--threads 6] [--seed N] ...
//
// Keeps --connections client connections busy with a mix of traffic (keep-alive,
// a new connection per request, pipelined batches, HEAD, single and multipart
// ranges, listings, 301, 404, the server's own 400/431/501/505 answers, clients
// that vanish in a head, in a body or in the middle of the 100 MiB file, slow
// readers) and checks every answer it reads against the files under DIR: status
// line, fields that frame the body, the body itself, and whether the connection
// stays open. A warm-up round is followed by --rounds measured rounds; after each
// one every client connection is closed and the server's descriptor count and
// resident memory are compared with the warm baseline. A separate probe client
// sends one request every few milliseconds on its own connection and keeps the
// worst latency. Everything is bounded by the request budget and by time limits.
//
// Exit status: 0 when every answer was the expected one and the server's
// descriptors did not grow; 1 otherwise; 2 for a usage or set-up error.
//
// This file only sets the process up; each job has its own file in this folder.

#include <sys/resource.h>

#include <csignal>
#include <string>

#include "bench/soak/fixture.hpp"
#include "bench/soak/options.hpp"
#include "bench/soak/rounds.hpp"

int main(int argc, char** argv) {
  soak::Options options = soak::parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(options.connections) + 100)
    soak::usage(("the descriptor limit " + std::to_string(files.rlim_cur) + " is too low for the connections").c_str());
  soak::Fixture fixture = soak::loadFixture(options);
  return soak::runSoak(options, fixture);
}
