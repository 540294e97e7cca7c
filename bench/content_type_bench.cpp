/*
 * Times the two ways of finding a content type: sniffing the leading bytes of the data and looking
 * up a file extension. The sniffing runs share one loop and differ only in their sample, and the
 * look-up runs differ only in the extension they ask for. The last benchmark builds a whole table
 * in each pass instead of using the shared one.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "server/static/content_type.hpp"

namespace {

std::string htmlPage() { return "<!DOCTYPE html>\n<html lang=\"en\"><head><title>x</title></head>" + std::string(512, 'x'); }
// The explicit length of 4 is needed: the literal starts with a NUL, and without a length the
// string would end there, empty.
std::string binaryData() { return std::string("\x00\x01\x02\x03", 4) + std::string(508, '\x7F'); }
// Plain text walks every rule and then the whole text test: the slowest path.
std::string plainText() {
  // The sentence has 45 characters, so the loop stops after 14 copies, at 630 bytes.
  std::string text;
  while (text.size() < 600) text += "The quick brown fox jumps over the lazy dog. ";
  return text;
}

void sniff(benchmark::State& state, const std::string& data) {
  for (auto _ : state) benchmark::DoNotOptimize(site::sniffContentType(data));
}

void BM_SniffHtml(benchmark::State& state) { sniff(state, htmlPage()); }
void BM_SniffBinary(benchmark::State& state) { sniff(state, binaryData()); }
void BM_SniffPlainText(benchmark::State& state) { sniff(state, plainText()); }
BENCHMARK(BM_SniffHtml);
BENCHMARK(BM_SniffBinary);
BENCHMARK(BM_SniffPlainText);

void lookup(benchmark::State& state, std::string_view extension) {
  site::typeByExtension(".html");  // load outside the timed loop
  for (auto _ : state) benchmark::DoNotOptimize(site::typeByExtension(extension));
}

void BM_TypeByExtensionExact(benchmark::State& state) { lookup(state, ".html"); }
void BM_TypeByExtensionUpperCase(benchmark::State& state) { lookup(state, ".HTML"); }
void BM_TypeByExtensionMissing(benchmark::State& state) { lookup(state, ".nosuchext"); }
// The bytes C3 89 are a capital E with acute in UTF-8, so ASCII case folding alone cannot lower
// this extension.
void BM_TypeByExtensionNonAscii(benchmark::State& state) { lookup(state, ".\xC3\x89T\xC3\x89"); }
BENCHMARK(BM_TypeByExtensionExact);
BENCHMARK(BM_TypeByExtensionUpperCase);
BENCHMARK(BM_TypeByExtensionMissing);
BENCHMARK(BM_TypeByExtensionNonAscii);

}  // namespace

namespace {

// The one-time cost paid by the first file answer of the process.
void BM_LoadHostTable(benchmark::State& state) {
  for (auto _ : state) {
    site::ContentTypeTable table(site::ContentTypeSources::host());
    benchmark::DoNotOptimize(table.typeByExtension(".txt"));
  }
}
BENCHMARK(BM_LoadHostTable)->Unit(benchmark::kMicrosecond);

}  // namespace
