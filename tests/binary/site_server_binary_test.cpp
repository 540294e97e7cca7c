// Tests of the real program on its fixed port 3000. Each runs inside a
// private network namespace, so the machine's own port 3000 is never touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// GCC 12 at -O2 with AddressSanitizer warns that libstdc++'s <regex> moves a
// std::function it never set (-Wmaybe-uninitialized); the member belongs to
// another case of the library's own union, so the warning is wrong. It is
// silenced for the standard headers only, not for the code of this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace site {
namespace {

using namespace std::chrono_literals;

// Moves the caller into a new network namespace and brings its loopback interface up, since a new
// namespace starts with it down. A server forked afterwards inherits the namespace, so client and
// server meet on the same loopback. False means no root or a failed call.
bool enterPrivateNetwork() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ);
  // The current flags are read first so that setting them adds IFF_UP and keeps the others.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// The program running in a directory, its standard error readable.
class ServerProcess {
 public:
  struct Options {
    std::filesystem::path directory;
    rlim_t descriptorLimit = 0;  // soft and hard; 0: unchanged
    rlim_t descriptorHardLimit = 0;  // 0: the same as descriptorLimit
    std::vector<int> cpus = {};  // empty: unchanged
    const char* timeZone = nullptr;  // TZ; nullptr: unchanged
    bool closeInherited = false;  // start with standard input, output and error only
  };

  explicit ServerProcess(const Options& options) {
    std::vector<const char*> command = testing::programCommand(SITE_SERVER_BINARY);
    int pipeFds[2];
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipeFds[1], 2);
      if (::chdir(options.directory.c_str()) != 0) ::_exit(127);
      if (options.closeInherited)
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      if (options.descriptorLimit != 0) {
        rlimit limit{options.descriptorLimit,
                     options.descriptorHardLimit != 0 ? options.descriptorHardLimit : options.descriptorLimit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (options.timeZone != nullptr) ::setenv("TZ", options.timeZone, 1);
      if (!options.cpus.empty()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : options.cpus) CPU_SET(cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
      }
      ::execvp(command[0], const_cast<char* const*>(command.data()));
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    stderr_ = pipeFds[0];
  }

  ~ServerProcess() {
    // Once waitExit has reaped the child, its pid may belong to another process, so it must not be
    // signalled again.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stderr_);
  }

  pid_t pid() const { return pid_; }

  // Exit status, or -1 when it has not exited within the time.
  int waitExit(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    // Polls with WNOHANG every 10 ms, because waitpid has no timeout of its own.
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by signal is reported the way shells do: SIGKILL, number 9, gives 137, distinct
        // from the server's own status 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // Reads standard error until it holds `lines` line feeds or the time is up.
  std::string readError(int lines, std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    // The text gathers in error_ across calls, so lines read earlier count towards `lines` and are
    // returned again. The result may hold more lines than asked for, or fewer after a timeout, end
    // of file or read error.
    while (std::count(error_.begin(), error_.end(), '\n') < lines) {
      // Recomputed each round so that a trickle of small reads cannot stretch the total wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd wait{stderr_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      ssize_t got = ::read(stderr_, buffer, sizeof buffer);
      if (got <= 0) break;
      error_.append(buffer, static_cast<std::size_t>(got));
    }
    return error_;
  }

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
  bool exited_ = false;
  std::string error_;
};

// Retries until the server listens, as a freshly forked one may not have bound its port yet. Each
// attempt uses a new socket. The caller owns the returned descriptor; -1 means the time ran out.
int connectTo(const char* host, std::chrono::milliseconds within = 5000ms) {
  // A colon occurs in IPv6 literals but not in dotted IPv4 ones.
  bool ipv6 = std::string_view(host).find(':') != std::string_view::npos;
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(3000);
      ::inet_pton(AF_INET6, host, &a.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(3000);
      ::inet_pton(AF_INET, host, &a.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Sends one request with "Connection: close" and returns everything until the
// server closes.
std::string fetch(const char* host, const std::string& path) {
  int fd = connectTo(host);
  // Returned as text so that the caller's check on the status line fails and prints the reason.
  if (fd < 0) return "connect failed";
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[4096];
  pollfd wait{fd, POLLIN, 0};
  // The five seconds bound each wait for more data, not the whole exchange.
  while (::poll(&wait, 1, 5000) > 0) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    response.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return response;
}

// Each test enters a namespace of its own, so port 3000 is free even if an earlier test in the
// same process left sockets open. A skip in SetUp also keeps the test body from running.
class SiteServerBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enterPrivateNetwork()) GTEST_SKIP() << "needs root to make a private network namespace";
  }
  testing::TempDir site_;
};

TEST_F(SiteServerBinary, APortAlreadyHeldGivesOneFatalLineAndStatus1) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address is the IPv4 wildcard, so the holder takes port 3000 on all IPv4 addresses
  // of the namespace.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3000);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  ServerProcess server({.directory = site_.path()});
  EXPECT_EQ(server.waitExit(5000ms), 1);
  // Asks for two lines although one is expected: the read ends at end of file anyway, and a stray
  // second line would then break the full match.
  std::string error = server.readError(2, 500ms);
  static const std::regex line(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=fatal )re"
      R"re(msg="failed to start server: listen tcp :3000: bind: address already in use"\n)re");
  EXPECT_TRUE(std::regex_match(error, line)) << error;
  ::close(holder);
}

// The workers' loops cannot be made: the process ends with the fatal line,
// not with the runtime's message of an exception nobody caught.
TEST_F(SiteServerBinary, AServerThatCannotStartItsWorkersGivesTheFatalLine) {
  if (testing::underEmulator) GTEST_SKIP() << "the emulator holds descriptors of its own";
  // Room for the loader's one file at a time and for a part of the first
  // worker's descriptors only.
  ServerProcess server({.directory = site_.path(), .descriptorLimit = 4, .closeInherited = true});
  EXPECT_EQ(server.waitExit(5000ms), 1);
  std::string error = server.readError(2, 500ms);
  static const std::regex line(
      R"re(time="[^"]+" level=fatal msg="failed to start server: (epoll_create1|eventfd): too many open files"\n)re");
  EXPECT_TRUE(std::regex_match(error, line)) << error;
}

TEST_F(SiteServerBinary, OneSocketServesIpv4AndIpv6Clients) {
  site_.write("dist/hello.txt", "hello\n");
  ServerProcess server({.directory = site_.path()});
  std::string v4 = fetch("127.0.0.1", "/hello.txt");
  EXPECT_TRUE(v4.starts_with("HTTP/1.1 200 OK\r\n")) << v4;
  EXPECT_TRUE(v4.ends_with("\r\n\r\nhello\n")) << v4;
  std::string v6 = fetch("::1", "/hello.txt");
  EXPECT_TRUE(v6.starts_with("HTTP/1.1 200 OK\r\n")) << v6;
}

TEST_F(SiteServerBinary, StartsInADirectoryWithoutDistAndAnswers404) {
  ServerProcess server({.directory = site_.path()});
  std::string response = fetch("127.0.0.1", "/");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 404 Not Found\r\n")) << response;
  EXPECT_TRUE(response.ends_with("\r\n\r\n404 page not found\n")) << response;
  // Here -1 is the wanted result: still running after 50 ms.
  EXPECT_EQ(server.waitExit(50ms), -1) << "the server must keep running";
}

TEST_F(SiteServerBinary, RunsOneEventLoopPerUsableCpu) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two CPUs";
  if (testing::underEmulator) GTEST_SKIP() << "qemu-user runs threads of its own in the process, so its task count is not the server's";
  ServerProcess server({.directory = site_.path(), .cpus = {0, 1}});
  // A completed connection shows that the program is listening before its threads are counted.
  ASSERT_GE(connectTo("127.0.0.1"), 0);
  std::size_t threads = 0;
  // The kernel lists one entry per thread of the process here.
  for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/task")) {
    (void)entry;
    ++threads;
  }
  EXPECT_EQ(threads, 3u) << "the accept thread and two workers";
}

// Whether the process listens on port 3000, seen from outside, without a
// connection that a worker would serve.
bool listensOnPort3000(pid_t pid) {
  for (const char* table : {"/net/tcp6", "/net/tcp"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.ends_with(":0BB8")) return true;
    }
  }
  return false;
}

// The heaps of the C library's thread arenas: each is a region aligned to
// its reserved size of 64 MiB, mapped read-write as far as it is in use and
// inaccessible beyond.
int threadArenaHeaps(pid_t pid) {
  constexpr unsigned long heapReserve = 64ul << 20;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  struct Region {
    unsigned long start, end;
    std::string perms;
    bool anonymous;
  };
  std::vector<Region> regions;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode >> path;
    auto dash = range.find('-');
    regions.push_back({std::stoul(range.substr(0, dash), nullptr, 16), std::stoul(range.substr(dash + 1), nullptr, 16),
                       perms, path.empty()});
  }
  int heaps = 0;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const Region& r = regions[i];
    if (!r.anonymous || r.perms != "rw-p" || r.start % heapReserve != 0) continue;
    unsigned long end = r.end;
    if (i + 1 < regions.size() && regions[i + 1].start == end && regions[i + 1].perms == "---p") end = regions[i + 1].end;
    if (end - r.start == heapReserve) ++heaps;
  }
  return heaps;
}

TEST_F(SiteServerBinary, EveryWorkerHasItsAllocatorStateBeforeTheFirstConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's";
#endif
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two CPUs";
  if (testing::underEmulator) GTEST_SKIP() << "the emulator lays out the program's memory itself";
  // A thread's first allocation makes its arena, which may open a file: made
  // on the request path, it would take a descriptor when none may be free.
  ServerProcess server({.directory = site_.path(), .cpus = {0, 1}});
  auto deadline = std::chrono::steady_clock::now() + 5000ms;
  while (!listensOnPort3000(server.pid()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(listensOnPort3000(server.pid()));
  EXPECT_EQ(threadArenaHeaps(server.pid()), 2) << "one arena for each of the two workers";
}

TEST_F(SiteServerBinary, AcceptFailuresAtTheDescriptorLimitAreLoggedAndRetried) {
  site_.write("dist/a.txt", "a");
  // With 16 descriptors in all, some already taken by standard streams and the listener, the
  // server runs out before it has accepted 24 clients. Their connects still succeed, because the
  // kernel completes handshakes for connections waiting in the listen backlog.
  ServerProcess server({.directory = site_.path(), .descriptorLimit = 16, .cpus = {0}});
  std::vector<int> clients;
  for (int i = 0; i < 24; ++i) {
    int fd = connectTo("127.0.0.1");
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  std::string error = server.readError(4, 5000ms);
  std::vector<std::string> lines;
  // Splits at line feeds and drops an unfinished last line.
  for (std::size_t start = 0, end; (end = error.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(error.substr(start, end - start));
  ASSERT_GE(lines.size(), 4u) << error;
  // The wait doubles with each failure in a row, so four lines show the progression.
  const char* delays[] = {"5ms", "10ms", "20ms", "40ms"};
  for (int i = 0; i < 4; ++i) {
    std::regex expected(std::string(R"re(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp \[::\]:3000: )re") +
                        R"re(accept4: too many open files; retrying in )re" + delays[i]);
    EXPECT_TRUE(std::regex_match(lines[static_cast<std::size_t>(i)], expected)) << lines[static_cast<std::size_t>(i)];
  }
  // Closing the clients lets the server free descriptors; the fetch then proves that the accept
  // loop outlived the failures.
  for (int fd : clients) ::close(fd);
  std::string response = fetch("127.0.0.1", "/a.txt");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
}

// The first line is written when no descriptor is free, too late to open
// the zone's file; it must still carry the host's local time.
TEST_F(SiteServerBinary, AcceptFailureLinesKeepTheHostsTimeZone) {
  if (::access("/usr/share/zoneinfo/Asia/Tokyo", R_OK) != 0) GTEST_SKIP() << "needs tzdata";
  ServerProcess server({.directory = site_.path(), .descriptorLimit = 16, .cpus = {0}, .timeZone = "Asia/Tokyo"});
  std::vector<int> clients;
  for (int i = 0; i < 24; ++i) {
    int fd = connectTo("127.0.0.1");
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  std::string error = server.readError(1, 5000ms);
  auto written = std::chrono::system_clock::now();
  for (int fd : clients) ::close(fd);
  std::smatch stamp;
  static const std::regex line(R"re((\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) http: Accept error: .*\n)re");
  // A search, not a full match, since more retry lines may have arrived with the first.
  ASSERT_TRUE(std::regex_search(error, stamp, line)) << error;
  using namespace std::chrono;
  auto number = [&](int i) { return std::stoi(stamp[i].str()); };
  // Reads the local digits as if they were UTC. A line logged at 12:00:05 UTC shows 21:00:05; read
  // at 12:00:06, the lag is 12:00:06 + 9h - 21:00:05 = 1s. Digits written in UTC would give a lag
  // of about nine hours.
  sys_seconds shown = sys_days{year{number(1)} / number(2) / number(3)} + hours{number(4)} +
                      minutes{number(5)} + seconds{number(6)};
  // Shown as UTC+9, the line's instant lies just before the read.
  auto lag = floor<seconds>(written) + 9h - shown;
  EXPECT_GE(lag, 0s) << error;
  EXPECT_LE(lag, 10s) << error;
}

// A shell's usual soft limit of 1024 must not cap the clients served: the
// program takes what the hard limit grants.
TEST_F(SiteServerBinary, ServesMoreClientsThanTheSoftDescriptorLimit) {
  constexpr std::size_t clientCount = 3000;
  site_.write("dist/small.txt", "small\n");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // 3000 connections plus 256 for everything else the test has open. Raising the hard limit, where
  // it is lower, needs the root rights the fixture has checked.
  rlimit own{clientCount + 256, std::max<rlim_t>(saved.rlim_max, clientCount + 256)};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0) << "the client needs a descriptor per connection";
  ServerProcess server({.directory = site_.path(), .descriptorLimit = 1024, .descriptorHardLimit = 20000});

  const std::string request = "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> clients;
  std::vector<pollfd> waits;
  std::vector<std::string> received(clientCount);
  for (std::size_t i = 0; i < clientCount; ++i) {
    int fd = connectTo("127.0.0.1");
    ASSERT_GE(fd, 0) << "connection " << i;
    clients.push_back(fd);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    waits.push_back({fd, POLLIN, 0});
  }

  // Keep-alive answers end with their Content-Length. Every connection stays
  // open to the end, so all of them are the server's at once; the deadline
  // bounds the wait for answers that never come.
  std::size_t answered = 0, ok = 0;
  std::string firstOther;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (answered < clientCount && std::chrono::steady_clock::now() < deadline) {
    // The short timeout brings the loop back to its deadline check even when nothing arrives.
    if (::poll(waits.data(), waits.size(), 200) <= 0) continue;
    for (std::size_t i = 0; i < clientCount; ++i) {
      if (waits[i].fd < 0 || (waits[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      ssize_t got = ::recv(waits[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got > 0) received[i].append(buffer, static_cast<std::size_t>(got));
      std::size_t headEnd = received[i].find("\r\n\r\n");
      std::size_t length = received[i].find("\r\nContent-Length: ");
      // The searched header prefix is 18 characters long, and stoul stops at the carriage return
      // after the digits. For "small\n" the answer is whole once headEnd + 4 + 6 bytes are in.
      bool whole = headEnd != std::string::npos && length != std::string::npos && length < headEnd &&
                   received[i].size() >= headEnd + 4 + std::stoul(received[i].substr(length + 18));
      // An incomplete answer waits for more only while bytes still come; a close or a receive
      // error settles it as answered but not ok.
      if (!whole && got > 0) continue;
      ++answered;
      if (whole && received[i].starts_with("HTTP/1.1 200 OK\r\n")) ++ok;
      else if (firstOther.empty()) firstOther = received[i].empty() ? "<closed>" : received[i];
      // poll ignores negative descriptors, so a settled connection drops out while its socket
      // stays open in `clients`.
      waits[i].fd = -1;
    }
  }
  for (int fd : clients) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(ok, clientCount) << answered << " answered; first other answer:\n" << firstOther;
}

}  // namespace
}  // namespace site
