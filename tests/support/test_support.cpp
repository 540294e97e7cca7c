/*
 * Gives tests a way to run a coroutine to its end, a sink that records a response in memory, a
 * temporary directory tree and counts of the process's open descriptors. The descriptor helpers
 * read /proc/self/fd, and two of them poll it up to a deadline, since connections close some time
 * after a test has finished with them.
 */
#include "tests/support/test_support.hpp"

#include <dirent.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "server/transport/send_policy.hpp"

namespace site::testing {

namespace {

// Catches the task's exception inside the coroutine and hands it out by reference, so `failure`
// must outlive the loop that runs this.
Task<void> storeFailure(Task<void> task, std::exception_ptr& failure) {
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
}

}  // namespace

void runTask(Task<void> task) {
  std::exception_ptr failure;
  {
    // The inner scope destroys the loop before the failure is rethrown, while `failure` outside it
    // is still alive.
    EventLoop loop;
    loop.spawn(storeFailure(std::move(task), failure));
    loop.runUntilIdle();
  }
  if (failure) std::rethrow_exception(failure);
}

Task<std::error_code> RecordingSink::writeBody(std::string_view bytes) {
  // A body written before a status was set implies 200; a status already there is kept.
  if (status == 0) status = 200;
  body.append(bytes);
  co_return std::error_code{};
}

Step<CopyResult> RecordingSink::copyFromFile(int fd, std::int64_t limit, std::int64_t offset) {
  if (status == 0) status = 200;
  CopyResult result;
  char buffer[32768];
  while (result.copied < limit) {
    // Never asks for more than is left: a limit of 40000 is read as 32768 and then 7232 bytes.
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buffer, limit - result.copied));
    // read moves the descriptor's position, while pread leaves it alone and so needs the bytes
    // already copied added to the offset.
    ssize_t got = offset == fromPosition ? ::read(fd, buffer, want) : ::pread(fd, buffer, want, offset + result.copied);
    if (got < 0) {
      result.error = std::error_code(errno, std::generic_category());
      break;
    }
    // A file that ends before the limit isn't an error here; the caller sees it in a smaller
    // `copied`.
    if (got == 0) break;
    body.append(buffer, static_cast<std::size_t>(got));
    result.copied += got;
  }
  return Step<CopyResult>::done(result);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "site-test-XXXXXX").string();
  // mkdtemp writes the name it chose over the six X characters, so `pattern` holds the real path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Restore permissions that tests took away so the tree can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Changing permissions follows a symbolic link, which could alter a file outside the tree.
    if (!it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  // Errors go to `ignored`, because a throw from a destructor would end the program.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  std::filesystem::path file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  // The stream closes on return, so the content has been handed to the system before the caller
  // uses the path.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file;
}

std::filesystem::path TempDir::mkdir(std::string_view relative) const {
  std::filesystem::path dir = path_ / relative;
  std::filesystem::create_directories(dir);
  return dir;
}

int openDescriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count - 1;  // the directory stream itself
}

int settledDescriptorCount(int wanted) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10 * sendPolicy::halfCloseWait;
  int count = openDescriptorCount();
  // Returns as soon as the count matches. At the deadline the last count comes back, so a test's
  // comparison shows the actual number.
  while (count != wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    count = openDescriptorCount();
  }
  return count;
}

namespace {

// Whether some descriptor of this process is a TCP socket with a peer.
bool holdsAConnection() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = std::atoi(entry->d_name);
    // This fails for files and listening sockets, and the family test leaves out Unix socket
    // pairs.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

int descriptorCountOnceConnectionsClosed() {
  using namespace std::chrono_literals;
  // Connections close within their half-close wait; several of it is a fault.
  const auto deadline = std::chrono::steady_clock::now() + 10 * sendPolicy::halfCloseWait;
  while (holdsAConnection() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The count is taken even when the deadline passed with a connection still open, which then
  // shows in the number.
  return openDescriptorCount();
}

std::vector<const char*> programCommand(const char* program) {
#ifdef SITE_TEST_EMULATOR
  std::vector<const char*> command = {SITE_TEST_EMULATOR};
#else
  std::vector<const char*> command;
#endif
  command.push_back(program);
  // The exec functions expect an argument list that ends in a null pointer. The array stores the
  // pointers alone, so `program` must outlive it.
  command.push_back(nullptr);
  return command;
}

}  // namespace site::testing
