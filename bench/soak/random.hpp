#pragma once

// The soak run's source of chance: one seeded engine per load thread, and the
// few ways the traffic draws from it.

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>

namespace soak {

class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}

  long pick(long low, long high) { return std::uniform_int_distribution<long>(low, high)(engine_); }
  bool chance(int percent) { return pick(0, 99) < percent; }

  // The index of one of `weights`, each as likely as its share of their
  // (positive) total.
  std::size_t weighted(std::span<const int> weights) {
    long total = 0;
    for (int weight : weights) total += weight;
    long roll = pick(0, total - 1);
    std::size_t which = 0;
    while (roll >= weights[which]) roll -= weights[which++];
    return which;
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace soak
