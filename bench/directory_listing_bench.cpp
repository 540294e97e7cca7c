// Listing a directory of 10,000 entries: read, sort, escape and write the page.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "server/static/directory_listing.hpp"
#include "server/runtime/event_loop.hpp"

namespace {

// Stands in for a client connection: it adds up the body bytes handed to it and drops them, so no
// socket cost enters the timing. Each write completes at once without an error.
class DiscardingSink : public site::ResponseSink {
 public:
  site::HeaderMap& header() override { return header_; }
  void writeStatus(int) override {}
  site::Task<std::error_code> writeBody(std::string_view bytes) override {
    written += bytes.size();
    ++writes;
    co_return std::error_code{};
  }
  // Completes immediately with a default result and leaves `written` alone, so bytes sent this way
  // would not show in the throughput.
  site::Step<site::CopyResult> copyFromFile(int, std::int64_t, std::int64_t) override {
    return site::Step<site::CopyResult>::done({});
  }

  std::size_t written = 0;
  std::size_t writes = 0;

 private:
  site::HeaderMap header_;
};

// A directory of `count` files with names of mixed shapes, some needing escapes.
class ListingTree {
 public:
  explicit ListingTree(int count) {
    // mkdtemp overwrites the X's in place, hence a mutable string rather than a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "listing-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    for (int i = 0; i < count; ++i) {
      char name[64];
      // The multiplier scatters the numbers so that creation order is not name order: with 1000
      // files, i = 1 gives file-00919-1.html. 7919 is prime, so for a count it does not divide no
      // number repeats, which keeps the report names, lacking i, distinct.
      std::snprintf(name, sizeof name, i % 10 == 0 ? "R&D report %05d.txt" : "file-%05d-%x.html", (i * 7919) % count,
                    i);
      int fd = ::open((path_ / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  ~ListingTree() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_ListDirectory(benchmark::State& state) {
  // Built before the loop, so creating the files is not timed.
  ListingTree tree(static_cast<int>(state.range(0)));
  site::IncomingRequest request;
  request.method = "GET";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto directory = site::SiteFile::open(tree.path().string());
    auto facts = directory->facts();
    DiscardingSink sink;
    site::EventLoop loop;
    loop.spawn(site::listDirectory(sink, request, *directory, *facts, site::plainLogger()));
    // Runs the spawned task inside the iteration, before the sink and directory it uses go out of
    // scope.
    loop.runUntilIdle();
    bytes += sink.written;
    benchmark::DoNotOptimize(sink.written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // Items are entries: 10 iterations over 1000 files count as 10000.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListDirectory)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The directory read alone, to tell the kernel's share from the page's.
void BM_ReadAllEntries(benchmark::State& state) {
  ListingTree tree(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Reopened on each pass, so the figure includes the open.
    auto directory = site::SiteFile::open(tree.path().string());
    auto entries = directory->readAllEntries();
    benchmark::DoNotOptimize(entries->size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadAllEntries)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
