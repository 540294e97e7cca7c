// Costs of the per-request text work of file answers: the Range field, and
// the HTTP dates of Last-Modified, Date and the conditional fields.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "server/static/byte_ranges.hpp"
#include "server/http/http_date.hpp"

namespace {

// Parses a Range value with a single range against a size of 1 << 20, or 1,048,576 bytes; the
// baseline for tenRanges.
void singleRange(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(site::parseByteRanges("bytes=1000-1999", 1 << 20));
}
BENCHMARK(singleRange);

void tenRanges(benchmark::State& state) {
  // Mixes the three forms a range can take: closed (0-99), open-ended (1200-) and suffix (-500,
  // the last 500 bytes), plus one with blanks around it.
  const std::string value = "bytes=0-99,200-299,400-499,600-699,800-899,1000-1099,1200-,-500, 3000-3099 ,5000-5099";
  for (auto _ : state) benchmark::DoNotOptimize(site::parseByteRanges(value, 1 << 20));
}
BENCHMARK(tenRanges);

// Writes into a caller's buffer of httpDateLength characters. The clock moves on one second per
// pass, so no pass repeats the date of the one before.
void formatDateIntoBuffer(benchmark::State& state) {
  char out[site::httpDateLength];
  auto time = std::chrono::sys_seconds(std::chrono::seconds(1622541600));
  for (auto _ : state) {
    site::formatHttpDate(time, out);
    benchmark::DoNotOptimize(out);
    time += std::chrono::seconds(1);
  }
}
BENCHMARK(formatDateIntoBuffer);

void formatDateAsString(benchmark::State& state) {
  const auto time = std::chrono::sys_seconds(std::chrono::seconds(1622541600));
  for (auto _ : state) benchmark::DoNotOptimize(site::formatHttpDate(time));
}
BENCHMARK(formatDateAsString);

void parseImfFixdate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(site::parseHttpDate("Tue, 01 Jun 2021 10:00:00 GMT"));
}
BENCHMARK(parseImfFixdate);

// In asctime form a one-digit day is padded with a blank, hence the two blanks before the 1.
void parseAsctime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(site::parseHttpDate("Tue Jun  1 10:00:00 2021"));
}
BENCHMARK(parseAsctime);

}  // namespace
