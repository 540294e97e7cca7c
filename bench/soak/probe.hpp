#pragma once

// The latency probe: one request for the small file every few milliseconds on
// a keep-alive connection of its own, on a thread of its own, with the
// latencies kept while measuring and summed up at the end.

#include <atomic>
#include <thread>
#include <vector>

#include "bench/soak/fixture.hpp"
#include "bench/soak/options.hpp"
#include "bench/soak/tally.hpp"

namespace soak {

class Probe {
 public:
  Probe(const Options& options, const Fixture& fixture, Tally& tally)
      : options_(options), fixture_(fixture), tally_(tally) {}

  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    stop_ = true;
    thread_.join();
  }
  void measure(bool on) { measuring_ = on; }

  void report() const;

 private:
  int connect();
  std::string exchange(int fd);
  void run();

  const Options& options_;
  const Fixture& fixture_;
  Tally& tally_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, measuring_{false};
  std::atomic<long> failures_{0};
  std::vector<double> latencies_;
};

}  // namespace soak
