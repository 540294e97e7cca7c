/*
 * Measures how fast a request head is parsed and how fast its end is found. Two fixed heads, a
 * long one as a browser sends it and a short one, go through shared loops that report throughput
 * in bytes. Parsing fills one request record that lives across passes, while the search for the
 * end keeps nothing from one pass to the next.
 */
#include "server/http/request_head.hpp"

#include <benchmark/benchmark.h>

#include <string_view>

namespace {

// Adjacent literals join into one string, so User-Agent and Accept are single fields although each
// spans two lines. The lone CRLF at the end is the blank line that closes the head.
constexpr std::string_view browserHead =
    "GET /docs/guide/index.html?lang=en HTTP/1.1\r\n"
    "Host: localhost:3000\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Referer: http://localhost:3000/docs/\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "If-None-Match: \"5f3a-18c9e2b1d40\"\r\n"
    "If-Modified-Since: Tue, 04 Jun 2024 10:15:00 GMT\r\n"
    "\r\n";

constexpr std::string_view minimalHead = "GET / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n";

// One request reused across iterations, as a connection reuses its own.
void parseHead(benchmark::State& state, std::string_view head) {
  site::IncomingRequest request;
  for (auto _ : state) {
    site::ParsedHead parsed = site::parseRequestHead(head, site::HeadInput::complete, request);
    benchmark::DoNotOptimize(parsed);
    // Also marks the stored fields as used, so the compiler cannot drop the work of filling them.
    benchmark::DoNotOptimize(request.header.fields().data());
  }
  // Bytes are passes times head length: the minimal head has 40, so 1,000 passes count as 40,000.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

void findEnd(benchmark::State& state, std::string_view head) {
  for (auto _ : state) {
    // Starts at zero in each pass, so no search begins from a position left by the one before.
    std::size_t scanned = 0;
    benchmark::DoNotOptimize(site::findHeadEnd(head, scanned));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}

void BM_ParseBrowserHead(benchmark::State& state) { parseHead(state, browserHead); }
void BM_ParseMinimalHead(benchmark::State& state) { parseHead(state, minimalHead); }
void BM_FindHeadEndBrowser(benchmark::State& state) { findEnd(state, browserHead); }

BENCHMARK(BM_ParseBrowserHead);
BENCHMARK(BM_ParseMinimalHead);
BENCHMARK(BM_FindHeadEndBrowser);

}  // namespace
