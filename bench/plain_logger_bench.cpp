#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "server/logging/log_value.hpp"
#include "server/logging/plain_logger.hpp"

namespace {

// A typical diagnostic line to /dev/null, real clock and zone: the cost of
// formatting, the zone look-up and one write.
void BM_LogLineToDevNull(benchmark::State& state) {
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  site::PlainLoggerOptions options;
  options.descriptor = devNull;
  site::FilePlainLogger logger(std::move(options));
  for (auto _ : state) logger.logLine("http: Accept error: too many open files; retrying in 5ms");
  ::close(devNull);
}
BENCHMARK(BM_LogLineToDevNull)->ThreadRange(1, 4);

void BM_QuoteMessage(benchmark::State& state) {
  std::string value = "failed to start server: listen tcp :3000: bind: caf\xc3\xa9 \"x\"";
  std::string out;
  for (auto _ : state) {
    out.clear();
    site::appendLogValue(out, value);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_QuoteMessage);

}  // namespace
