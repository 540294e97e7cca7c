// The run's counts, shared by all load threads: requests sent and answers read
// per kind, the unexpected answers with a few examples, and their table.

#include "bench/soak/tally.hpp"

#include <cstdio>

namespace soak {

// Collects the results of all threads under one mutex. Workers count in maps of their own and hand
// them over here when their round ends, while problem() is called as soon as something goes wrong,
// also by the probe. total() therefore lags behind during a round. The mutex is not recursive, so
// a method that holds it must not call another one that locks.
void Tally::merge(const std::map<std::string, long>& sent, const std::map<std::string, long>& checked) {
  std::lock_guard lock(mutex_);
  for (const auto& [kind, n] : sent) sent_[kind] += n;
  for (const auto& [kind, n] : checked) checked_[kind] += n;
}

void Tally::problem(std::string kind, std::string why, std::string_view answer) {
  std::lock_guard lock(mutex_);
  ++unexpected_;
  // Joined here because kind and why are moved from further down.
  ++reasons_[kind + ": " + why];
  if (examples_.size() < 10) {
    std::string shown;
    // Line ends are spelled out to keep an example on one output line.
    for (char ch : answer.substr(0, 300))
      shown += ch == '\r' ? std::string("\\r") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
    examples_.push_back({std::move(kind), std::move(why), std::move(shown)});
  }
}

long Tally::unexpected() const {
  std::lock_guard lock(mutex_);
  return unexpected_;
}

long Tally::total() const {
  std::lock_guard lock(mutex_);
  long total = 0;
  for (const auto& entry : sent_) total += entry.second;
  return total;
}

void Tally::report() const {
  std::lock_guard lock(mutex_);
  long total = 0, checked = 0;
  std::printf("\n%-28s %12s %12s\n", "kind", "requests", "answers read");
  for (const auto& [kind, n] : sent_) {
    // A kind can be sent without an answer being read, as with clients that vanish in a head; it
    // shows 0.
    auto found = checked_.find(kind);
    long c = found == checked_.end() ? 0 : found->second;
    std::printf("%-28s %12ld %12ld\n", kind.c_str(), n, c);
    total += n;
    checked += c;
  }
  std::printf("%-28s %12ld %12ld\n", "total", total, checked);
  std::printf("\nunexpected answers: %ld\n", unexpected_);
  for (const auto& [why, n] : reasons_) std::printf("  %8ld  %s\n", n, why.c_str());
  for (const auto& example : examples_)
    std::printf("  e.g. %s: %s; answer began: %s\n", example.kind.c_str(), example.why.c_str(), example.answer.c_str());
}

}  // namespace soak
