// The floor of a directory listing: a program that does, for each request,
// only the system calls that a listing server has to make when it caches
// nothing, and answers with a page of the same bytes and framing as the
// server's own for a directory of plain names. No HTTP beyond what the
// benchmark's requests need; names are not escaped.
//
//   cd SITE && listing_floor        serves listings of SITE/dist on port 3000
//   listing_floor --bare            leaves out the directory's status and the
//                                   look for its index page
//
// Per request: the head is read; a path that ends in "/" is opened below
// "dist" as a directory, inspected (its time is the page's Last-Modified),
// its index page looked for, its entries read with getdents64 into a 64 KiB
// buffer until the end, the directory closed; the names are sorted by their
// unsigned bytes and the head and the page (chunks of 2 KiB, as the server
// frames a page) leave in one write. Anything else gets a 404 without a body.
//
// Threads as the server's: one thread accepts and hands each connection to
// one of the workers, one per CPU of the affinity mask, each waiting on an
// epoll descriptor of its own (edge-triggered, a short read drains).

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t headLimit = 65536;
constexpr std::size_t chunkBytes = 2048;
constexpr std::string_view notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
bool bare = false;

struct Connection {
  explicit Connection(int descriptor) : fd(descriptor) {}
  int fd;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  bool waitingToWrite = false;
};

struct LinuxDirent {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

void appendHttpDate(std::string& out, std::time_t when) {
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  char text[40];
  std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  out.append(text, length);
}

struct Name {
  std::uint32_t at;
  std::uint16_t length;
  bool isDirectory;
};

// The bytes of the name at `at` (of `length`) from byte `from`, big-endian,
// zero past its end; the block is padded for the whole load.
std::uint64_t wordOf(const std::string& block, const Name& name, std::size_t from) {
  std::uint64_t word;
  std::memcpy(&word, block.data() + name.at + from, 8);
  word = __builtin_bswap64(word);
  const std::size_t left = name.length > from ? name.length - from : 0;
  return left >= 8 ? word : word & ~(~std::uint64_t{0} >> (8 * left));
}

struct Key {
  std::uint64_t head;
  std::uint64_t tail;  // four more bytes, then the index
};

// Unsigned byte order, as the server sorts: keys of the twelve bytes after
// the prefix all names share, sorted a byte at a time (bytes every key shares
// skipped), names whose keys tie put in order by all their bytes.
void sortNames(const std::string& block, std::vector<Name>& names) {
  const std::size_t count = names.size();
  if (count < 2) return;
  auto text = [&block](const Name& name) { return std::string_view(block).substr(name.at, name.length); };
  std::size_t shared = names[0].length;
  for (const Name& name : names) {
    std::size_t same = 0, most = std::min<std::size_t>(shared, name.length);
    while (same < most && block[names[0].at + same] == block[name.at + same]) ++same;
    shared = same;
  }
  std::vector<Key> keys(count), spare(count);
  for (std::size_t i = 0; i < count; ++i)
    keys[i] = {wordOf(block, names[i], shared), (wordOf(block, names[i], shared + 8) & ~std::uint64_t{0xFFFFFFFF}) | i};
  std::uint32_t counts[8][256] = {};
  for (const Key& key : keys)
    for (int position = 0; position < 8; ++position) ++counts[position][(key.head >> (8 * position)) & 0xFF];
  for (int position = 0; position < 8; ++position) {
    const int shift = 8 * position;
    if (counts[position][(keys[0].head >> shift) & 0xFF] == count) continue;
    std::uint32_t start = 0;
    for (std::uint32_t& slot : counts[position]) {
      std::uint32_t here = slot;
      slot = start;
      start += here;
    }
    for (const Key& key : keys) spare[counts[position][(key.head >> shift) & 0xFF]++] = key;
    keys.swap(spare);
  }
  for (std::size_t run = 0; run < count;) {
    std::size_t next = run + 1;
    while (next < count && keys[next].head == keys[run].head) ++next;
    if (next - run > 1)
      std::sort(keys.begin() + run, keys.begin() + next, [&](const Key& a, const Key& b) {
        return text(names[static_cast<std::uint32_t>(a.tail)]) < text(names[static_cast<std::uint32_t>(b.tail)]);
      });
    run = next;
  }
  std::vector<Name> sorted(count);
  for (std::size_t i = 0; i < count; ++i) sorted[i] = names[static_cast<std::uint32_t>(keys[i].tail)];
  names.swap(sorted);
}

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// The page of `path` (a directory), or a 404, appended to `out`.
void answerListing(const std::string& path, std::string& out) {
  int dir = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (dir < 0) {
    out += notFound;
    return;
  }
  struct stat facts {};
  if (!bare) {
    ::fstat(dir, &facts);
    int index = ::openat(dir, "index.html", O_RDONLY | O_CLOEXEC);
    if (index >= 0) ::close(index);
  }
  // The names one after another, each with its NUL, then padding for loads.
  std::string block;
  std::vector<Name> names;
  alignas(8) static thread_local char records[65536];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, records, sizeof records);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const LinuxDirent*>(records + at);
      at += entry->length;
      std::string_view name(entry->name);
      if (entry->inode == 0 || name == "." || name == "..") continue;
      names.push_back({static_cast<std::uint32_t>(block.size()), static_cast<std::uint16_t>(name.size()),
                       entry->type == DT_DIR});
      block.append(name.data(), name.size() + 1);
    }
  }
  ::close(dir);
  block.append(16, '\0');
  sortNames(block, names);

  std::size_t pageBytes = 13;
  for (const Name& name : names) pageBytes += 16 + 2 * (name.length + name.isDirectory);
  auto page = std::make_unique_for_overwrite<char[]>(pageBytes);
  char* end = put(page.get(), "<pre>\n");
  for (const Name& name : names) {
    std::string_view text(block.data() + name.at, name.length + name.isDirectory);
    if (name.isDirectory) block[name.at + name.length] = '/';
    end = put(put(put(put(put(end, "<a href=\""), text), "\">"), text), "</a>\n");
  }
  put(end, "</pre>\n");

  out += "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nLast-Modified: ";
  appendHttpDate(out, facts.st_mtim.tv_sec);
  out += "\r\nDate: ";
  appendHttpDate(out, std::time(nullptr));
  out += "\r\nTransfer-Encoding: chunked\r\n\r\n";
  out.reserve(out.size() + pageBytes + (pageBytes / chunkBytes + 1) * 9 + 5);
  for (std::size_t at = 0; at < pageBytes; at += chunkBytes) {
    std::size_t length = std::min(chunkBytes, pageBytes - at);
    char size[24];
    out.append(size, static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", length)));
    out.append(page.get() + at, length);
    out += "\r\n";
  }
  out += "0\r\n\r\n";
}

void answer(std::string_view head, std::string& out) {
  std::size_t first = head.find(' ');
  std::size_t second = first == std::string_view::npos ? first : head.find(' ', first + 1);
  if (second == std::string_view::npos || head[second - 1] != '/') {
    out += notFound;
    return;
  }
  std::string path = "dist";
  path += head.substr(first + 1, second - first - 1);
  answerListing(path, out);
}

void drop(int epoll, Connection* connection) {
  ::epoll_ctl(epoll, EPOLL_CTL_DEL, connection->fd, nullptr);
  ::close(connection->fd);
  delete connection;
}

// Sends what is pending; false when the connection failed.
bool flush(int epoll, Connection& connection) {
  while (connection.sent < connection.out.size()) {
    ssize_t put = ::send(connection.fd, connection.out.data() + connection.sent,
                         connection.out.size() - connection.sent, MSG_NOSIGNAL);
    if (put > 0) {
      connection.sent += static_cast<std::size_t>(put);
    } else if (put < 0 && errno == EAGAIN) {
      if (!connection.waitingToWrite) {
        epoll_event event{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.ptr = &connection}};
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, connection.fd, &event);
        connection.waitingToWrite = true;
      }
      return true;
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  connection.out.clear();
  connection.sent = 0;
  return true;
}

// Reads what has come, answers every whole head; false when the connection ends.
bool serve(int epoll, Connection& connection) {
  if (connection.sent < connection.out.size()) {
    if (!flush(epoll, connection)) return false;
    if (!connection.out.empty()) return true;
  }
  char buffer[4096];
  for (;;) {
    ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    connection.in.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = connection.in.find("\r\n\r\n")) != std::string::npos) {
      answer(std::string_view(connection.in).substr(0, end + 4), connection.out);
      connection.in.erase(0, end + 4);
    }
    if (connection.in.size() > headLimit) return false;
    if (!connection.out.empty() && !flush(epoll, connection)) return false;
    // A short read drained the socket: the next arrival is a new edge.
    if (static_cast<std::size_t>(got) < sizeof buffer) return true;
  }
}

void work(int epoll) {
  epoll_event events[256];
  for (;;) {
    int ready = ::epoll_wait(epoll, events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      auto* connection = static_cast<Connection*>(events[i].data.ptr);
      if (!serve(epoll, *connection)) drop(epoll, connection);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  bare = argc > 1 && std::string_view(argv[1]) == "--bare";
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int workers = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(1, CPU_COUNT(&cpus)) : 1;
  std::vector<int> epolls;
  for (int i = 0; i < workers; ++i) {
    epolls.push_back(::epoll_create1(EPOLL_CLOEXEC));
    std::thread(work, epolls.back()).detach();
  }

  int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1, off = 0;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(3000);
  address.sin6_addr = in6addr_any;
  if (listener < 0 || ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("listing_floor: cannot listen on port 3000");
    return 1;
  }
  for (std::size_t next = 0;; ++next) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors and the like: wait a little rather than spin.
      ::usleep(5000);
      continue;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // epoll is safe to change from another thread: the hand-off is the registration.
    epoll_event event{EPOLLIN | EPOLLRDHUP | EPOLLET, {.ptr = new Connection(fd)}};
    ::epoll_ctl(epolls[next % epolls.size()], EPOLL_CTL_ADD, fd, &event);
  }
}
