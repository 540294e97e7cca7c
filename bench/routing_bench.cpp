// Request-target parsing, path clean-up and URL writing on typical request
// paths. The "allocs" counter is heap allocations per iteration, counted by
// the replaced global operator new below; a plain path must show 0.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "server/http/request_target.hpp"
#include "server/routing/path_text.hpp"

namespace {

std::atomic<long> allocationCount{0};

}  // namespace

// The replacements pair malloc with free; GCC still matches inlined calls
// against the built-in new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const char* const targets[] = {
    "/",
    "/index.html",
    "/assets/app.3f9a1c.js",
    "/search?q=static+files&page=2",
    "/docs/caf%C3%A9%20menu.html",
    "/a//b/../c/",
};
const char* const targetNames[] = {"root", "index", "asset", "query", "escapes", "unclean"};

class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state) : state_(state), start_(allocationCount.load()) {}
  ~AllocationCounter() {
    state_.counters["allocs"] = benchmark::Counter(static_cast<double>(allocationCount.load() - start_),
                                                   benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  long start_;
};

void parseTarget(benchmark::State& state) {
  const std::string_view target = targets[state.range(0)];
  site::UrlParts parts;
  // The connection reuses its record; the first request sizes its strings.
  if (!site::parseRequestTarget(target, parts)) state.SkipWithError("rejected");
  AllocationCounter counter(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(site::parseRequestTarget(target, parts));
    benchmark::DoNotOptimize(parts.path.data());
  }
  state.SetLabel(targetNames[state.range(0)]);
}

void cleanPath(benchmark::State& state) {
  site::UrlParts parts;
  if (!site::parseRequestTarget(targets[state.range(0)], parts)) state.SkipWithError("rejected");
  std::string storage;
  benchmark::DoNotOptimize(site::lexicalClean(parts.path, storage));
  AllocationCounter counter(state);
  for (auto _ : state) benchmark::DoNotOptimize(site::lexicalClean(parts.path, storage));
  state.SetLabel(targetNames[state.range(0)]);
}

void escapePath(benchmark::State& state) {
  site::UrlParts parts;
  if (!site::parseRequestTarget(targets[state.range(0)], parts)) state.SkipWithError("rejected");
  std::string storage;
  benchmark::DoNotOptimize(site::escapeUrlPath(parts, storage));
  AllocationCounter counter(state);
  for (auto _ : state) benchmark::DoNotOptimize(site::escapeUrlPath(parts, storage));
  state.SetLabel(targetNames[state.range(0)]);
}

// A fresh record per request, for comparison: only the SSO limit decides.
void parseTargetFreshRecord(benchmark::State& state) {
  const std::string_view target = targets[state.range(0)];
  AllocationCounter counter(state);
  for (auto _ : state) {
    site::UrlParts parts;
    benchmark::DoNotOptimize(site::parseRequestTarget(target, parts));
    benchmark::DoNotOptimize(parts.path.data());
  }
  state.SetLabel(targetNames[state.range(0)]);
}

BENCHMARK(parseTarget)->DenseRange(0, 5);
BENCHMARK(cleanPath)->DenseRange(0, 5);
BENCHMARK(escapePath)->DenseRange(0, 5);
BENCHMARK(parseTargetFreshRecord)->DenseRange(0, 5);

}  // namespace
