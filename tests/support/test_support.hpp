#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/logging/plain_logger.hpp"
#include "server/runtime/event_loop.hpp"
#include "server/http/response_sink.hpp"
#include "server/runtime/task.hpp"

namespace site::testing {

template <typename T>
Task<void> storeResult(Task<T> task, std::optional<T>& result, std::exception_ptr& failure) {
  try {
    result.emplace(co_await std::move(task));
  } catch (...) {
    failure = std::current_exception();
  }
}

// Runs a task to completion on a private event loop.
template <typename T>
T runTask(Task<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  {
    EventLoop loop;
    loop.spawn(storeResult(std::move(task), result, failure));
    loop.runUntilIdle();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void runTask(Task<void> task);

// A sink that records what a handler did, with no framing rules beyond the
// first-status-wins rule.
class RecordingSink : public ResponseSink {
 public:
  HeaderMap& header() override { return header_; }
  void writeStatus(int code) override {
    if (status == 0) status = code;
  }
  Task<std::error_code> writeBody(std::string_view bytes) override;
  Step<CopyResult> copyFromFile(int fd, std::int64_t limit, std::int64_t offset = fromPosition) override;

  int statusOr200() const { return status == 0 ? 200 : status; }

  int status = 0;
  std::string body;
  HeaderMap header_;
};

// A logger that keeps the messages it is given, for any thread.
class RecordingLogger : public PlainLogger {
 public:
  void logLine(std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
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
// Waits until the server has closed what it still holds (connections close
// after a half-close wait), polling the count until it is `wanted` or the
// wait has passed several times over; gives the last count.
int settledDescriptorCount(int wanted);
// The number of open descriptors once this process holds no TCP connection
// any more: the clients' ends have been closed and the in-process server has
// closed its own, after any half-close wait.
int descriptorCountOnceConnectionsClosed();

// True when the tests were cross-built and run under the target's emulator
// (qemu-user). There the kernel runs no program of the target by itself:
// each goes through the emulator, which adds threads and descriptors of its own.
#ifdef SITE_TEST_EMULATOR
inline constexpr bool underEmulator = true;
#else
inline constexpr bool underEmulator = false;
#endif

// The argument list, null-terminated for execvp, that runs `program`: itself,
// or the emulator with it under an emulator.
std::vector<const char*> programCommand(const char* program);

}  // namespace site::testing
