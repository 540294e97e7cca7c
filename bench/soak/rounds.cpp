// The run as a whole: the probe, a warm-up round and the measured rounds with
// the server's descriptors and memory after each, the final tables, and the
// verdict.

#include "bench/soak/rounds.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/probe.hpp"
#include "bench/soak/server_figures.hpp"
#include "bench/soak/tally.hpp"
#include "bench/soak/worker.hpp"

namespace soak {
namespace {

// Puts load on the server round by round and turns what it sees into the exit status. runSoak()
// takes the descriptor count after the warm-up as the baseline and holds it against the count
// after each measured round; growth, a dead server or an unexpected answer fails the run, while
// memory is only printed. runRound() gives each thread a Worker, and all of them draw on one
// request budget. It returns after joining them, so the tally is complete when the round's total
// is read.
std::string mebibytes(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", kib / 1024.0);
  return text;
}

// Runs one round over all connections; returns its duration in seconds.
double runRound(const Options& options, const Fixture& fixture, Tally& tally, long budget, std::uint64_t seed) {
  std::atomic<long> issued{0};
  Clock::time_point began = Clock::now();
  Clock::time_point deadline = began + std::chrono::seconds(options.roundSeconds);
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < options.threads; ++t) {
    // 2000 connections on 6 threads make 333 each and 2 over, so the first two threads take 334.
    int share = options.connections / options.threads + (t < options.connections % options.threads ? 1 : 0);
    workers.push_back(
        std::make_unique<Worker>(options, fixture, tally, issued, budget, share, seed * 1000003 + t, deadline));
  }
  // The vector is complete by now: each thread refers to its element, which a further push_back
  // could move.
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->run(); });
  for (auto& thread : threads) thread.join();
  return std::chrono::duration<double>(Clock::now() - began).count();
}

}  // namespace

int runSoak(const Options& options, const Fixture& fixture) {
  Tally tally;
  Probe probe(options, fixture, tally);
  // Started before the baseline is read, so that its connection is part of it and does not look
  // like growth later.
  probe.start();
  // Rounded up: 1000000 requests in 3 rounds make 333334 each.
  long perRound = (options.requests + options.rounds - 1) / options.rounds;
  std::printf("soak: %d connections on %d threads; warm-up of %ld requests, then %d rounds of %ld; seed %llu\n",
              options.connections, options.threads, options.warmup, options.rounds, perRound,
              static_cast<unsigned long long>(options.seed));
  std::fflush(stdout);

  bool failed = false;
  double seconds = runRound(options, fixture, tally, options.warmup, options.seed);
  ServerFigures baseline = settle(options.serverPid, -1);
  std::printf("warm-up: %.1f s; baseline: %ld descriptors, RSS %s\n", seconds, baseline.descriptors,
              mebibytes(baseline.rssKiB).c_str());
  std::fflush(stdout);

  probe.measure(true);
  // The tally also holds the warm-up, so a round's requests are the difference of two totals.
  long before = tally.total();
  for (int round = 1; round <= options.rounds && !failed; ++round) {
    seconds = runRound(options, fixture, tally, perRound, options.seed + static_cast<std::uint64_t>(round));
    long sent = tally.total() - before;
    before = tally.total();
    // Asked first, because a process that is gone leaves the descriptor count at -1, which would
    // not show as growth.
    if (!serverAlive(options.serverPid)) {
      std::printf("round %d: the server is gone\n", round);
      failed = true;
      break;
    }
    ServerFigures after = settle(options.serverPid, baseline.descriptors);
    bool grew = after.descriptors > baseline.descriptors;
    failed = failed || grew;
    std::printf("round %d: %ld requests in %.1f s (%.0f/s); descriptors %ld (baseline %ld, %+ld%s); RSS %s (%+.1f MiB)\n",
                round, sent, seconds, sent / seconds, after.descriptors, baseline.descriptors,
                after.descriptors - baseline.descriptors, grew ? ", GREW" : "", mebibytes(after.rssKiB).c_str(),
                (after.rssKiB - baseline.rssKiB) / 1024.0);
    std::fflush(stdout);
  }
  probe.measure(false);
  // Joins the probe's thread, so its last failures are in the tally before the reports and the
  // verdict.
  probe.stop();

  tally.report();
  probe.report();
  long unexpected = tally.unexpected();
  failed = failed || unexpected > 0;
  std::printf("result: %s\n", failed ? "FAIL" : "PASS");
  return failed ? 1 : 0;
}

}  // namespace soak
