#pragma once

// One load thread: its share of the client connections, each a slot driven by
// an epoll loop of its own, from connecting through sending, reading and
// checking answers, to closing and starting the next connection, with timers
// for pauses and a scan for stalled connections. Bounded by the round's
// request budget and deadline.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <queue>
#include <string>
#include <vector>

#include "bench/soak/answer_reader.hpp"
#include "bench/soak/clients.hpp"
#include "bench/soak/fixture.hpp"
#include "bench/soak/options.hpp"
#include "bench/soak/random.hpp"
#include "bench/soak/tally.hpp"

namespace soak {

using Clock = std::chrono::steady_clock;

class Worker {
 public:
  Worker(const Options& options, const Fixture& fixture, Tally& tally, std::atomic<long>& issued, long budget,
         int connections, std::uint64_t seed, Clock::time_point deadline)
      : options_(options), fixture_(fixture), tally_(tally), issued_(issued), budget_(budget),
        slots_(static_cast<std::size_t>(connections)), random_(seed), deadline_(deadline) {}

  void run();

 private:
  struct Slot {
    int fd = -1;
    std::uint64_t generation = 0;  // tells a timer whether its connection still exists
    Client client;
    bool connecting = false, awaitingEnd = false, vanishing = false, rst = false, writeClosed = false;
    bool paused = false, wantOut = false;
    std::string out;
    std::size_t outAt = 0;
    std::string in;
    std::deque<Expect> pending;
    AnswerReader reader;   // the answer to pending.front()
    long streamBytes = 0;  // bytes of requests queued on this connection so far
    Clock::time_point progress;
    bool slow() const { return client.mode == Mode::SlowReader; }
  };

  struct Timer {
    Clock::time_point at;
    int slot;
    std::uint64_t generation;
    bool operator>(const Timer& other) const { return at > other.at; }
  };

  bool budgetLeft() const { return issued_.load(std::memory_order_relaxed) < budget_; }
  void count(const char* kind);
  std::uint64_t tag(int index) const;
  void later(int index, std::chrono::milliseconds delay);

  void start(int index);
  void interest(int index);
  void finish(int index, bool reset = false);
  void fail(int index, const char* kind, std::string why);
  void queue(int index, Request request);
  void next(int index);
  void onTimer(int index);
  void flush(int index);
  void onEvent(int index, std::uint32_t events);
  void receive(int index);
  void ended(int index, const char* error);
  void answers(int index);
  void act(int index, const Reading& reading);
  void answered(int index, std::size_t used);
  void scanForStalls(Clock::time_point now);
  void abandonAll(const char* why);

  const Options& options_;
  const Fixture& fixture_;
  Tally& tally_;
  std::atomic<long>& issued_;
  long budget_;
  std::vector<Slot> slots_;
  Random random_;
  Clock::time_point deadline_;
  int epoll_ = -1;
  int active_ = 0;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::map<std::string, long> sent_, checked_;
  char buffer_[65536];
};

}  // namespace soak
