#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "server/transport/response_sink.hpp"

namespace site::testing {

// Runs an awaitable to completion on a private io_context.
template <typename T>
T runAwaitable(asio::awaitable<T> task) {
  asio::io_context context;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void runAwaitable(asio::awaitable<void> task);

// A sink that records what a handler did, with no framing rules beyond the
// first-status-wins rule.
class RecordingSink : public ResponseSink {
 public:
  HeaderMap& header() override { return header_; }
  void writeStatus(int code) override {
    if (status == 0) status = code;
  }
  asio::awaitable<std::error_code> writeBody(std::string_view bytes) override;
  asio::awaitable<CopyResult> copyFromFile(int fd, std::int64_t limit) override;

  int statusOr200() const { return status == 0 ? 200 : status; }

  int status = 0;
  std::string body;
  HeaderMap header_;
};

// A scratch directory removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes a file (parents created) below the directory.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;
  std::filesystem::path mkdir(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

// Number of open descriptors of this process.
int openDescriptorCount();

}  // namespace site::testing
