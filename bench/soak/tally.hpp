#pragma once

// The run's counts, shared by all load threads: requests sent and answers read
// per kind, the unexpected answers with a few examples, and their table.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

class Tally {
 public:
  void merge(const std::map<std::string, long>& sent, const std::map<std::string, long>& checked);
  void problem(std::string kind, std::string why, std::string_view answer);
  long unexpected() const;
  long total() const;
  void report() const;

 private:
  struct Problem {
    std::string kind, why, answer;
  };

  mutable std::mutex mutex_;
  std::map<std::string, long> sent_, checked_, reasons_;
  std::vector<Problem> examples_;
  long unexpected_ = 0;
};

}  // namespace soak
