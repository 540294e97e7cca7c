// Bounded soak load against the running server binary.
//
//   site_soak --dist DIR --server-pid PID [--port 3000] [--connections 2000]
//             [--requests 1000000] [--rounds 3] [--threads 6] [--seed N] ...
//
// Keeps --connections client connections busy with a mix of traffic (keep-alive,
// a new connection per request, pipelined batches, HEAD, single and multipart
// ranges, listings, 301, 404, the server's own 400/431/501/505 answers, clients
// that vanish in a head, in a body or in the middle of the 100 MiB file, slow
// readers) and checks every answer it reads against the files under DIR: status
// line, fields that frame the body, the body itself, and whether the connection
// stays open. A warm-up round is followed by --rounds measured rounds; after each
// one every client connection is closed and the server's descriptor count and
// resident memory are compared with the warm baseline. A separate probe client
// sends one request every few milliseconds on its own connection and keeps the
// worst latency. Everything is bounded by the request budget and by time limits.
//
// Exit status: 0 when every answer was the expected one and the server's
// descriptors did not grow; 1 otherwise; 2 for a usage or set-up error.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Filled once by parse and then passed by const reference to the workers, the probe and the set-up
// helpers. number refuses negative values, so the numeric settings given on the command line are
// at least 0, and threads ends up no larger than connections.
struct Options {
  std::string dist;
  int port = 3000;
  int serverPid = 0;
  int connections = 2000;
  // Budget of the measured rounds together; main divides it by the number of rounds, rounding up.
  // The warm-up requests come on top of it.
  long requests = 1000000;
  int rounds = 3;
  int threads = 6;
  long warmup = -1;  // -1: a tenth of the budget, at most 100000
  // The warm-up round runs with this value and measured round r with seed + r, so each round makes
  // different choices.
  std::uint64_t seed = 1;
  int probeIntervalMs = 5;
  // A connection whose progress time is older than this is reported and replaced by scanForStalls.
  int stallSeconds = 15;
  // Limit for one round, the warm-up included. Connections still open when it passes are reported
  // as problems by abandonAll.
  int roundSeconds = 600;
  std::string modes;  // comma-separated names of modeWeights; empty: all
};

// Exits with status 2, the code for set-up errors, and is used for bad fixtures and an unreachable
// server as well as for bad options. Being noreturn, it may stand at the end of a function that
// has to return a value, as in discoverType.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "site_soak: %s\n"
               "usage: site_soak --dist DIR --server-pid PID [--port N] [--connections N]\n"
               "                 [--requests N] [--rounds N] [--threads N] [--warmup N] [--seed N]\n"
               "                 [--probe-interval-ms N] [--stall-seconds N] [--round-seconds N]\n"
               "                 [--modes keep-alive,new-connection,pipelined,refused,vanish-head,\n"
               "                          vanish-body,vanish-file,slow-reader]\n",
               why);
  std::exit(2);
}

// ------------------------------------------------------------------ fixture

struct Fixture {
  std::string small, index, medium, listing, mediumType;
  // The view stays valid because the mapping is not undone before the process ends.
  std::string_view large;  // mapped, 100 MiB
  std::vector<std::string> listingPaths;
};

// Reads until read reports the end instead of asking for the size first. That matters for the
// /proc files read by figuresOf and serverAlive, whose reported size says nothing about their
// content. A file that cannot be opened ends the program with status 2.
std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "site_soak: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(2);
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

// Maps the file instead of copying it, so the worker threads can compare against one shared set of
// read-only pages. An empty file is refused up front, since mmap does not accept a length of zero.
std::string_view mapFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat facts {};
  if (fd < 0 || ::fstat(fd, &facts) != 0 || facts.st_size == 0) {
    std::fprintf(stderr, "site_soak: cannot map %s\n", path.c_str());
    std::exit(2);
  }
  // The mapping keeps its own reference to the file, so the descriptor can be closed straight
  // afterwards.
  void* at = ::mmap(nullptr, static_cast<std::size_t>(facts.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (at == MAP_FAILED) {
    std::fprintf(stderr, "site_soak: cannot map %s\n", path.c_str());
    std::exit(2);
  }
  return {static_cast<const char*>(at), static_cast<std::size_t>(facts.st_size)};
}

// The listing page the server must produce for DIR: names sorted bytewise, a
// "/" after directories. Fixture names are plain, so no escaping is needed.
std::string expectedListing(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (!stream) usage(("cannot read " + dir).c_str());
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    for (char ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != '_')
        usage(("listing fixture holds a name that would need escaping: " + name).c_str());
    if (entry->d_type == DT_DIR) name += '/';
    names.push_back(name);
  }
  ::closedir(stream);
  // The added "/" must not take part in the order. Take a directory "a" and a file "a.txt": by
  // name "a" comes first, but "a/" compared with "a.txt" would come second, because "/" (0x2F) is
  // greater than "." (0x2E).
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.size() - (a.ends_with('/') ? 1 : 0)) < b.substr(0, b.size() - (b.ends_with('/') ? 1 : 0));
  });
  std::string page = "<pre>\n";
  for (const auto& name : names) page += "<a href=\"" + name + "\">" + name + "</a>\n";
  page += "</pre>\n";
  return page;
}

// ------------------------------------------------------------------ answers

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
  }
  // A code outside the table has no expected phrase. checkHead reports such a status as a wrong
  // reason phrase, and refusal may be called only with a code listed above, because it joins the
  // result to a string.
  return nullptr;
}

// Begins with the CR LF that ends the status line and finishes with the empty line that ends the
// head, so an answer is built as status line + plainFields + body.
constexpr std::string_view plainFields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// Builds an answer whose status line and body carry the same text. refusal(505, "unsupported
// protocol version") gives the status line "HTTP/1.1 505 HTTP Version Not Supported: unsupported
// protocol version" and repeats everything after "HTTP/1.1 " as the body.
std::string refusal(int status, std::string_view why) {
  std::string line = std::to_string(status) + " " + reasonOf(status) + ": " + std::string(why);
  return "HTTP/1.1 " + line + std::string(plainFields) + line;
}

const std::string badRequestAnswer = "HTTP/1.1 400 Bad Request" + std::string(plainFields) + "400 Bad Request";
const std::string tooLargeAnswer =
    "HTTP/1.1 431 Request Header Fields Too Large" + std::string(plainFields) + "431 Request Header Fields Too Large";
// Written out by hand because the body is not a repeat of the status line, which is the shape
// refusal produces.
const std::string unsupportedCodingAnswer =
    "HTTP/1.1 501 Not Implemented" + std::string(plainFields) + "Unsupported transfer encoding";

// Holds a length, while the Range and Content-Range fields name the last byte, inclusive. The last
// byte is therefore start + length - 1: {10, 5} is written as 10-14.
struct Range {
  long start, length;
};

// What one request must get back.
struct Expect {
  // Label for the counters and problem reports. It is a bare pointer that is still used after the
  // Expect itself has been destroyed, so it has to point to a string literal.
  const char* kind = "";
  bool head = false;      // HEAD: the head alone
  bool http10 = false;    // HTTP/1.0 status line
  // Checked twice: checkHead wants the matching Connection field, and after the answer complete
  // waits for the server to end the stream.
  bool closes = false;    // the server ends the connection after this answer
  int status = 200;
  // Multipart requests leave this at -2, because their length follows from the boundary the server
  // picks; answers compares it once the body has been built.
  long contentLength = -2;  // -2 unchecked, -1 must be absent
  bool chunked = false;
  // Not owned. It looks into the fixture, a static string or, for multipart answers, the slot's
  // own expected string, and each of these has to outlive the answer.
  std::string_view body;  // compared when checkBody
  bool checkBody = false;
  std::string contentRange, location, contentType;
  std::vector<Range> parts;  // multipart ranges of the medium file
  // When this is set, the answer skips parseHead and checkHead and is compared byte for byte, so
  // the fields that describe a parsed head, such as status and contentLength, are not looked at.
  std::string raw;           // exact bytes of a server's own answer, then the end
  // A value of 0 or more sends the body down the streaming path in answers, where it is compared
  // piece by piece against the mapped file.
  long streamLimit = -1;     // read this much of the large file's body, then vanish
  // Set by queue and used in the stall message, to show which part of the sent bytes the server
  // stopped at.
  long offset = 0;           // where the request begins in the connection's byte stream
};

struct Head {
  std::string version, reason;
  int status = 0;
  // Kept as a list, not a map, so that a repeated field stays visible to count.
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case
  // The name must be given in lower case, as the stored names are.
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& field : fields) n += field.first == name;
    return n;
  }
  // Returns the first field of that name, or null when it is absent. The pointer leads into
  // fields, so it is valid only as long as this Head is.
  const std::string* field(std::string_view name) const {
    for (const auto& field : fields)
      if (field.first == name) return &field.second;
    return nullptr;
  }
};

bool isToken(char ch) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char may
  // hold for bytes above 0x7F.
  return std::isalnum(static_cast<unsigned char>(ch)) || std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

// Parses a response head (without its final empty line); an empty result on
// any syntax fault.
std::optional<Head> parseHead(std::string_view text) {
  // The caller cuts the text just before the final empty line, so the last field has no CR LF
  // after it. The searches below therefore treat npos as "this is the last line".
  Head head;
  std::size_t end = text.find("\r\n");
  std::string_view line = text.substr(0, end);
  // The shortest accepted line has 13 characters: 8 for the version, a space, 3 digits and a
  // space. "HTTP/1.1 200 " with an empty reason passes here and is turned down later by checkHead.
  if (line.size() < 13 || (!line.starts_with("HTTP/1.1 ") && !line.starts_with("HTTP/1.0 "))) return std::nullopt;
  head.version = std::string(line.substr(0, 8));
  for (int i = 9; i < 12; ++i)
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
  if (line[12] != ' ') return std::nullopt;
  head.status = std::atoi(std::string(line.substr(9, 3)).c_str());
  head.reason = std::string(line.substr(13));
  // At the top of each turn, end is the CR LF that closed the previous line. A head that consists
  // of a status line alone skips the loop and has no fields.
  while (end != std::string_view::npos) {
    std::size_t from = end + 2;
    end = text.find("\r\n", from);
    line = text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    std::size_t colon = line.find(':');
    // Refuses a line without a colon, which includes an empty line, and a field with an empty
    // name.
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string name(line.substr(0, colon));
    // Checks the name and lowers it in one pass, so that later look-ups are plain comparisons
    // although field names are case-insensitive in HTTP.
    for (char& ch : name) {
      if (!isToken(ch)) return std::nullopt;
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    // Stricter than HTTP, which makes the space after the colon optional. This client expects
    // exactly one: a second space would stay in the value and make the exact comparisons in
    // checkHead fail.
    if (colon + 1 >= line.size() || line[colon + 1] != ' ') return std::nullopt;
    head.fields.emplace_back(std::move(name), std::string(line.substr(colon + 2)));
  }
  return head;
}

// Builds the complete body the server has to send for this boundary. The result is compared byte
// for byte, so the order of the part fields and every CR LF matter here.
std::string multipartBody(const Fixture& fixture, std::string_view boundary, const std::vector<Range>& parts) {
  std::string body;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Range& range = parts[i];
    // The CR LF in front of a delimiter belongs to the delimiter, not to the part before it. The
    // first delimiter opens the body and so has none.
    body += i == 0 ? "--" : "\r\n--";
    body += boundary;
    // Range {10, 5} is written as "bytes 10-14/" followed by the size of the file.
    body += "\r\nContent-Range: bytes " + std::to_string(range.start) + "-" +
            std::to_string(range.start + range.length - 1) + "/" + std::to_string(fixture.medium.size()) +
            "\r\nContent-Type: " + fixture.mediumType + "\r\n\r\n";
    body.append(fixture.medium, static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.length));
  }
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

// Checks a head against the expectation; empty when it fits.
std::string checkHead(const Head& head, const Expect& expect) {
  // The tests run from the status line to the optional fields, and the first mismatch is the text
  // returned. A wrong status is therefore reported as such, not as the wrong Content-Length that
  // usually comes with it.
  const char* reason = reasonOf(head.status);
  if (head.version != (expect.http10 ? "HTTP/1.0" : "HTTP/1.1")) return "status line version " + head.version;
  if (head.status != expect.status) return "status " + std::to_string(head.status);
  if (!reason || head.reason != reason) return "reason phrase '" + head.reason + "'";
  // A repeated field is looked for first because field returns the first match and would hide a
  // second, different value.
  for (const char* once : {"content-length", "transfer-encoding", "connection", "content-type", "date"})
    if (head.count(once) > 1) return std::string("repeated ") + once;
  if (!head.field("date")) return "no Date";
  const std::string* length = head.field("content-length");
  if (expect.contentLength == -1 && length) return "unexpected Content-Length " + *length;
  // Compared as text, so for an expected length of 5 only "5" fits; "05" or "+5" is reported.
  if (expect.contentLength >= 0 && (!length || *length != std::to_string(expect.contentLength)))
    return "Content-Length " + (length ? *length : std::string("absent"));
  const std::string* coding = head.field("transfer-encoding");
  if (expect.chunked != (coding && *coding == "chunked"))
    return "Transfer-Encoding " + (coding ? *coding : std::string("absent"));
  // An answer must not state both ways of framing its body, since a reader could then disagree
  // with the server about where the body ends.
  if (coding && length) return "both Content-Length and Transfer-Encoding";
  const std::string* connection = head.field("connection");
  // The default differs by version. HTTP/1.0 closes unless the answer says keep-alive, and
  // HTTP/1.1 stays open unless it says close, so the two branches look for opposite words.
  if (expect.http10) {
    bool keepAlive = connection && *connection == "keep-alive";
    // The two flags mean opposite things, so equal values are the mismatch: keep-alive on an
    // answer that should close, or no keep-alive on one that should stay open.
    if (keepAlive == expect.closes) return "HTTP/1.0 Connection " + (connection ? *connection : std::string("absent"));
  } else if (expect.closes != (connection && *connection == "close")) {
    return "Connection " + (connection ? *connection : std::string("absent"));
  }
  // For this field and the two after it, an empty expectation means that the field is not checked.
  if (!expect.contentRange.empty()) {
    const std::string* range = head.field("content-range");
    if (!range || *range != expect.contentRange) return "Content-Range " + (range ? *range : std::string("absent"));
  }
  if (!expect.location.empty()) {
    const std::string* location = head.field("location");
    if (!location || *location != expect.location) return "Location " + (location ? *location : std::string("absent"));
  }
  if (!expect.contentType.empty()) {
    const std::string* type = head.field("content-type");
    if (!type || *type != expect.contentType) return "Content-Type " + (type ? *type : std::string("absent"));
  }
  return {};
}

// The boundary of a multipart answer's Content-Type, empty when malformed.
std::string boundaryOf(const Head& head) {
  constexpr std::string_view prefix = "multipart/byteranges; boundary=";
  const std::string* type = head.field("content-type");
  // The boundary must be exactly 60 lower-case hex digits. With the 31 characters of the prefix,
  // the whole value is 91 characters long.
  if (!type || !type->starts_with(prefix) || type->size() != prefix.size() + 60) return {};
  std::string boundary = type->substr(prefix.size());
  for (char ch : boundary)
    if (!std::isdigit(static_cast<unsigned char>(ch)) && (ch < 'a' || ch > 'f')) return {};
  return boundary;
}

// ------------------------------------------------------------------ statistics

struct Problem {
  // One example kept for the final report. The answer holds at most the first 300 bytes received,
  // with CR and LF written as visible escapes.
  std::string kind, why, answer;
};

// Results shared by the worker threads and the probe, with each method taking the mutex. Workers
// count requests in maps of their own and merge them once at the end of a round, so ordinary
// traffic does not contend for the lock; problems are entered as they happen.
class Tally {
 public:
  void sent(const char* kind, long n = 1) {
    std::lock_guard lock(mutex_);
    sent_[kind] += n;
  }
  // Called by each worker as its run ends. Until then its requests are missing from total and
  // report.
  void merge(const std::map<std::string, long>& sent, const std::map<std::string, long>& checked) {
    std::lock_guard lock(mutex_);
    for (const auto& [kind, n] : sent) sent_[kind] += n;
    for (const auto& [kind, n] : checked) checked_[kind] += n;
  }
  void problem(std::string kind, std::string why, std::string_view answer) {
    std::lock_guard lock(mutex_);
    ++unexpected_;
    // The key has to be built before the strings are moved into the example below.
    ++reasons_[kind + ": " + why];
    // Bounds the examples, not the counts: unexpected_ and reasons_ go on growing after the tenth
    // problem.
    if (examples_.size() < 10) {
      std::string shown;
      for (char ch : answer.substr(0, 300))
        shown += ch == '\r' ? std::string("\\r") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
      examples_.push_back({std::move(kind), std::move(why), std::move(shown)});
    }
  }
  long unexpected() const {
    std::lock_guard lock(mutex_);
    return unexpected_;
  }
  void report() const {
    std::lock_guard lock(mutex_);
    long total = 0, checked = 0;
    std::printf("\n%-28s %12s %12s\n", "kind", "requests", "answers read");
    // The rows follow the kinds that were sent. Kinds without a counted answer, such as "vanish in
    // head", show 0 in the second column.
    for (const auto& [kind, n] : sent_) {
      auto found = checked_.find(kind);
      long c = found == checked_.end() ? 0 : found->second;
      std::printf("%-28s %12ld %12ld\n", kind.c_str(), n, c);
      total += n;
      checked += c;
    }
    std::printf("%-28s %12ld %12ld\n", "total", total, checked);
    std::printf("\nunexpected answers: %ld\n", unexpected_);
    for (const auto& [why, n] : reasons_) std::printf("  %8ld  %s\n", n, why.c_str());
    for (const auto& example : examples_)
      std::printf("  e.g. %s: %s; answer began: %s\n", example.kind.c_str(), example.why.c_str(),
                  example.answer.c_str());
  }
  // Sums the requests merged so far. The probe's own requests are not part of it.
  long total() const {
    std::lock_guard lock(mutex_);
    long total = 0;
    for (const auto& entry : sent_) total += entry.second;
    return total;
  }

 private:
  // Mutable so that the const methods can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, long> sent_, checked_, reasons_;
  std::vector<Problem> examples_;
  long unexpected_ = 0;
};

// ------------------------------------------------------------------ load

enum class Mode { KeepAlive, NewConnection, Pipelined, ServerRefusal, VanishInHead, VanishInBody, VanishInFile, SlowReader };

struct ModeWeight {
  Mode mode;
  const char* name;
  // Relative, not a percentage. The full table adds up to 100, but with --modes
  // keep-alive,pipelined the total is 42 and keep-alive gets 30 of 42 connections, about 71
  // percent.
  int weight;
};

// Shares of connections started, chosen so that most requests are ordinary
// keep-alive and pipelined ones while every kind comes up thousands of times.
constexpr ModeWeight modeWeights[] = {
    {Mode::KeepAlive, "keep-alive", 30},      {Mode::NewConnection, "new-connection", 40},
    {Mode::Pipelined, "pipelined", 12},       {Mode::ServerRefusal, "refused", 8},
    {Mode::VanishInHead, "vanish-head", 4},   {Mode::VanishInBody, "vanish-body", 3},
    {Mode::VanishInFile, "vanish-file", 1},   {Mode::SlowReader, "slow-reader", 2},
};

// Timers stay in the queue when their connection ends. One that comes due later is recognised by
// its old generation and dropped in run.
struct Timer {
  Clock::time_point at;
  int slot;
  std::uint64_t generation;
  // With std::greater this puts the earliest time on top of the priority queue.
  bool operator>(const Timer& other) const { return at > other.at; }
};

// State of one client connection. The slot outlives the connection: finish closes the descriptor
// and start fills the same slot with the next one, so a reference to a slot may describe a
// different connection after any call that can reach finish.
struct Slot {
  int fd = -1;
  std::uint64_t generation = 0;  // tells a timer whether its connection still exists
  Mode mode = Mode::KeepAlive;
  // connecting: the outcome of connect is not known yet. awaitingEnd: the closing answer has been
  // read and only the end of the stream may follow. vanishing: the client leaves once out is sent
  // and ignores any answer. rst: leave with a reset. writeClosed: sending has failed but reading
  // goes on.
  bool connecting = false, awaitingEnd = false, vanishing = false, rst = false, writeClosed = false;
  // paused takes the socket out of read polling until a timer fires. wantOut mirrors what epoll
  // was last told about writing, so that flush makes a system call only when this changes.
  bool slow = false, paused = false, wantOut = false;
  int remaining = 0;  // requests (keep-alive, refusal) or batches (pipelined) still to send
  // When set, the last request of a keep-alive or pipelined connection asks the server to close;
  // otherwise the client closes by itself.
  bool finalClose = false;
  std::string out;
  // How much of out has been handed to the socket.
  std::size_t outAt = 0;
  // Received bytes not yet used up. With pipelining this may hold several answers; complete
  // removes them from the front.
  std::string in;
  // One entry per request still to be answered, in the order sent. HTTP/1.1 answers pipelined
  // requests in that order, so the front entry describes the answer now being read.
  std::deque<Expect> pending;
  // the answer being read
  std::optional<Head> head;
  std::size_t bodyAt = 0;  // offset of the body in `in`
  std::string chunkedBody;
  // The front Expect's body is a view of this string, so it must not change until that answer is
  // complete.
  std::string expected;  // a multipart body, built once its boundary is known
  // Offset in `in` of the next chunk's size line; chunks before it are already in chunkedBody.
  std::size_t chunkAt = 0;
  // How many bytes of the large file have been compared, and so the file offset of the next piece.
  long streamed = 0;
  long streamBytes = 0;  // bytes of requests queued on this connection so far
  // Last time the connection moved bytes, was started or was woken by a timer; scanForStalls
  // measures from here.
  Clock::time_point progress;
};

// One thread's share of the connections, driven by a single epoll loop. A slot goes from start
// through onEvent to next, which queues requests for flush; receive, answers and complete take the
// replies and lead back to next, or to finish, which starts the slot again. Slots need no lock
// because only this thread touches them; issued_ and tally_ are what the threads share.
class Worker {
 public:
  Worker(const Options& options, const Fixture& fixture, Tally& tally, std::atomic<long>& issued, long budget,
         int connections, std::uint64_t seed, Clock::time_point deadline)
      : options_(options), fixture_(fixture), tally_(tally), issued_(issued), budget_(budget),
        slots_(static_cast<std::size_t>(connections)), random_(seed), deadline_(deadline) {}

  // Runs until no slot has an open connection, which happens once the shared budget is spent and
  // the last connections have ended, or until the deadline passes.
  void run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < slots_.size(); ++i) start(static_cast<int>(i));
    std::vector<epoll_event> events(512);
    Clock::time_point nextScan = Clock::now() + 1s;
    while (active_ > 0) {
      Clock::time_point now = Clock::now();
      // Tested on every pass. The wait below lasts at most 200 ms, so the limit is noticed soon
      // even when nothing arrives.
      if (now > deadline_) {
        abandonAll("round time limit reached with the answer still missing");
        break;
      }
      int timeout = 200;
      if (!timers_.empty())
        timeout = static_cast<int>(std::clamp<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(timers_.top().at - now).count() + 1, 0, 200));
      int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      for (int i = 0; i < ready; ++i) {
        // Undoes the packing done in start and interest: slot 3 in generation 7 arrives as (7 <<
        // 32) | 3.
        int slot = static_cast<int>(events[i].data.u64 & 0xffffffff);
        std::uint64_t generation = events[i].data.u64 >> 32;
        // An event for a connection that has since ended must not reach the one that now uses the
        // slot. Only the low 32 bits of the generation fit into the event, so only those are
        // compared.
        if ((slots_[slot].generation & 0xffffffff) != generation || slots_[slot].fd < 0) continue;
        onEvent(slot, events[i].events);
      }
      now = Clock::now();
      while (!timers_.empty() && timers_.top().at <= now) {
        // Copied before the pop, because top returns a reference to the element that pop removes.
        Timer timer = timers_.top();
        timers_.pop();
        if (slots_[timer.slot].generation == timer.generation && slots_[timer.slot].fd >= 0) onTimer(timer.slot);
      }
      if (now >= nextScan) {
        scanForStalls(now);
        nextScan = now + 1s;
      }
    }
    ::close(epoll_);
    tally_.merge(sent_, checked_);
  }

 private:
  // Both ends are included.
  long pick(long low, long high) { return std::uniform_int_distribution<long>(low, high)(random_); }
  // chance(30) holds for the rolls 0 to 29 out of 0 to 99.
  bool chance(int percent) { return pick(0, 99) < percent; }

  int weight(const ModeWeight& entry) const {
    if (options_.modes.empty()) return entry.weight;
    // The commas on both sides let only whole names match, wherever in the list they stand. A mode
    // that is not listed gets weight 0 and cannot be drawn.
    return ("," + options_.modes + ",").find("," + std::string(entry.name) + ",") != std::string::npos ? entry.weight
                                                                                                         : 0;
  }

  // Relaxed order is enough because the counter guards no other data. The budget is a soft limit:
  // a batch is sent whole once begun, and other threads may be counting at the same moment.
  bool budgetLeft() const { return issued_.load(std::memory_order_relaxed) < budget_; }

  // Raises the thread's own per-kind counter and the budget counter shared by all workers of the
  // round. Requests that are cut off on purpose count too.
  void count(const char* kind) {
    ++sent_[kind];
    issued_.fetch_add(1, std::memory_order_relaxed);
  }

  // ---- requests

  // One request whose answer leaves the connection open (unless `close`).
  std::pair<std::string, Expect> ordinary(bool close) {
    // Builds the request text together with the answer it must get. `close` adds the close intent
    // and sets expect.closes to match; the two have to agree, or a correct answer would be
    // reported.
    std::string fields = "Host: soak\r\n";
    if (close) fields += "Connection: close\r\n";
    Expect expect;
    expect.closes = close;
    // `extra` has to be whole lines ending in CR LF, since the empty line that ends the head is
    // added right behind it.
    auto get = [&](const char* method, const std::string& target, std::string extra = "") {
      return std::string(method) + " " + target + " HTTP/1.1\r\n" + fields + extra + "\r\n";
    };
    // expect.head must be set before this is called, because checkBody is derived from it. A HEAD
    // answer still has to state the full Content-Length.
    auto whole = [&](std::string_view body) {
      expect.contentLength = static_cast<long>(body.size());
      expect.body = body;
      expect.checkBody = !expect.head;
    };
    // Weights out of 100; a listing costs the server far more than the rest.
    static constexpr int weights[] = {30, 8, 8, 10, 8, 2, 1, 9, 5, 5, 14};
    int which = 0;
    // Walks the weights until the roll fits. A roll of 40 becomes 10 after the first weight and 2
    // after the second, which is below 8, so case 2 is taken. The weights must add up to 100, or a
    // high roll would run past the table.
    for (long roll = pick(0, 99); roll >= weights[which]; ++which) roll -= weights[which];
    // With the close intent the server answers a POST without reading its
    // body, and closing over those unread bytes resets the connection, which
    // may destroy the answer before it is read: a race, not a fault to count.
    if (which == 9 && close) which = 0;
    switch (which) {
      case 0:
        expect.kind = "GET small file";
        whole(fixture_.small);
        return {get("GET", "/small.txt"), expect};
      case 1:
        expect.kind = "GET / (index page)";
        whole(fixture_.index);
        return {get("GET", "/"), expect};
      case 2:
        expect.kind = "HEAD file";
        expect.head = true;
        if (chance(50)) {
          whole(fixture_.small);
          return {get("HEAD", "/small.txt"), expect};
        }
        whole(fixture_.medium);
        return {get("HEAD", "/medium.bin"), expect};
      case 3: {
        expect.kind = "single range";
        long start = pick(0, static_cast<long>(fixture_.medium.size()) - 1);
        // Cut so that the range does not pass the end of the file; start is at most the last byte,
        // so at least one byte remains.
        long length = std::min<long>(pick(1, 8192), static_cast<long>(fixture_.medium.size()) - start);
        std::string spec = std::to_string(start) + "-" + std::to_string(start + length - 1);
        // "-500" asks for the last 500 bytes. main insists on a medium file of at least 4096
        // bytes, so start cannot become negative here.
        if (chance(20)) {  // a suffix range
          length = pick(1, 4096);
          start = static_cast<long>(fixture_.medium.size()) - length;
          spec = "-" + std::to_string(length);
        }
        expect.status = 206;
        expect.head = chance(15);
        if (expect.head) expect.kind = "HEAD single range";
        expect.contentLength = length;
        expect.body = std::string_view(fixture_.medium).substr(static_cast<std::size_t>(start),
                                                                static_cast<std::size_t>(length));
        expect.checkBody = !expect.head;
        expect.contentRange = "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
                              std::to_string(fixture_.medium.size());
        return {get(expect.head ? "HEAD" : "GET", "/medium.bin", "Range: bytes=" + spec + "\r\n"), expect};
      }
      case 4: {
        expect.kind = "multipart ranges";
        expect.status = 206;
        int count = static_cast<int>(pick(2, 5));
        std::string spec;
        long at = 0;
        long slice = static_cast<long>(fixture_.medium.size()) / count;
        // Each range stays in its own slice: it starts in the first half and is at most half a
        // slice long. With a slice of 819 bytes, start is at most 409 and length at most 409, so
        // the range ends before byte 819, where the next slice begins.
        for (int i = 0; i < count; ++i) {  // ascending, disjoint, so they never add up past the size
          long start = at + pick(0, slice / 2);
          long length = pick(1, slice / 2);
          expect.parts.push_back({start, length});
          spec += (i ? "," : "") + std::to_string(start) + "-" + std::to_string(start + length - 1);
          at += slice;
        }
        return {get("GET", "/medium.bin", "Range: bytes=" + spec + "\r\n"), expect};
      }
      case 5:
        expect.kind = "listing";
        // The listing has to come in chunks, so a Content-Length would be an error and -1 asks for
        // its absence.
        expect.chunked = true;
        expect.contentLength = -1;
        expect.body = fixture_.listing;
        expect.checkBody = true;
        expect.contentType = "text/html; charset=utf-8";
        return {get("GET", "/many/"), expect};
      case 6:
        expect.kind = "HEAD listing";
        // chunked stays false here, so checkHead expects neither a Content-Length nor a chunked
        // Transfer-Encoding on this answer.
        expect.head = true;
        expect.contentLength = -1;
        expect.contentType = "text/html; charset=utf-8";
        return {get("HEAD", "/many/"), expect};
      case 7: {
        expect.kind = "404";
        expect.status = 404;
        expect.head = chance(20);
        if (expect.head) expect.kind = "HEAD 404";
        static constexpr std::string_view message = "404 page not found\n";
        whole(message);
        expect.contentType = "text/plain; charset=utf-8";
        // Two ways to miss: a name that is not in the directory, and a path that goes on below a
        // regular file.
        std::string target = chance(50) ? "/missing-" + std::to_string(pick(0, 1 << 20)) + ".txt"
                                        : "/small.txt/below-a-file";
        return {get(expect.head ? "HEAD" : "GET", target), expect};
      }
      case 8:
        expect.kind = "301 redirect";
        expect.status = 301;
        expect.contentLength = 0;
        // Both targets are relative: a directory asked for without its slash leads to the name
        // with the slash, and the index page leads to its own directory.
        if (chance(50)) {
          expect.location = "many/";
          return {get("GET", "/many"), expect};
        }
        expect.location = "./";
        return {get("GET", "/index.html"), expect};
      case 9: {
        // A body the handler never reads: dropped before the answer, the
        // connection carries on.
        expect.kind = "POST with a body";
        std::string body(static_cast<std::size_t>(pick(1, 3000)), 'b');
        whole(fixture_.small);
        return {get("POST", "/small.txt", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body, expect};
      }
      default: {
        expect.kind = "HTTP/1.0 keep-alive";
        expect.http10 = true;
        whole(fixture_.small);
        // Built without the shared fields, since HTTP/1.0 does not require Host. Leaving out
        // keep-alive is what asks an HTTP/1.0 server to close.
        std::string request = "GET /small.txt HTTP/1.0\r\n";
        if (!close) request += "Connection: keep-alive\r\n";
        return {request + "\r\n", expect};
      }
    }
  }

  // A request the server refuses by itself, closing the connection.
  std::pair<std::string, Expect> refused() {
    // Each of these answers is matched through raw. They close the connection, so a refused
    // request has to be the last one sent on it.
    Expect expect;
    expect.closes = true;
    // Ten equal rolls: the malformed request line and the transfer coding take two each, and 8 and
    // 9 fall through to the oversized head.
    switch (pick(0, 9)) {
      case 0:
      case 1:
        expect.kind = "400 malformed request line";
        expect.raw = badRequestAnswer;
        return {"GET /small.txt\r\nHost: soak\r\n\r\n", expect};
      case 2:
        expect.kind = "400 malformed field";
        expect.raw = badRequestAnswer;
        return {"GET /small.txt HTTP/1.1\r\nHost: soak\r\nNo colon here\r\n\r\n", expect};
      case 3:
        expect.kind = "400 missing Host";
        expect.raw = refusal(400, "missing required Host header");
        return {"GET /small.txt HTTP/1.1\r\n\r\n", expect};
      case 4:
        expect.kind = "400 conflicting lengths";
        expect.raw = badRequestAnswer;
        return {"POST /small.txt HTTP/1.1\r\nHost: soak\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", expect};
      case 5:
      case 6:
        expect.kind = "501 transfer coding";
        expect.raw = unsupportedCodingAnswer;
        return {"POST /small.txt HTTP/1.1\r\nHost: soak\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", expect};
      case 7:
        expect.kind = "505 version";
        expect.raw = refusal(505, "unsupported protocol version");
        return {"GET /small.txt HTTP/2.0\r\nHost: soak\r\n\r\n", expect};
      default: {
        // Well past the allowance, so the answer does not depend on exactly
        // where the server draws the line.
        expect.kind = "431 head too large";
        expect.raw = tooLargeAnswer;
        std::string request = "GET /small.txt HTTP/1.1\r\nHost: soak\r\n";
        // Two shapes of the same excess: one field of 1,100,000 bytes, or 66,000 lines of 17 bytes
        // each, 1,122,000 in total.
        if (chance(50)) {
          request += "X-Pad: " + std::string(1100000, 'p') + "\r\n";
        } else {
          for (int i = 0; i < 66000; ++i) request += "X-F: 0123456789\r\n";
        }
        return {request + "\r\n", expect};
      }
    }
  }

  // ---- connection life

  void start(int index) {
    // Draws a mode, resets the slot and begins a non-blocking connect. If the socket or the
    // connect fails at once, fd stays -1 and active_ is not raised, so the loop does not wait for
    // this slot.
    Slot& slot = slots_[index];
    if (!budgetLeft()) return;  // this slot stays idle for the rest of the round
    int total = 0;
    for (const auto& entry : modeWeights) total += weight(entry);
    // parse has refused unknown mode names, so at least one weight counts and total is above 0.
    long roll = pick(0, total - 1);
    for (const auto& entry : modeWeights) {
      if (roll < weight(entry)) {
        slot.mode = entry.mode;
        break;
      }
      roll -= weight(entry);
    }
    slot.connecting = true;
    // State left over from the slot's previous connection would be taken for this one's. bodyAt,
    // chunkAt and chunkedBody are not listed because answers sets them for each new head.
    slot.awaitingEnd = slot.vanishing = slot.rst = slot.writeClosed = slot.slow = slot.paused = false;
    slot.out.clear();
    slot.outAt = 0;
    slot.in.clear();
    slot.pending.clear();
    slot.head.reset();
    slot.streamed = 0;
    slot.streamBytes = 0;
    slot.finalClose = chance(30);
    // A keep-alive connection carries up to 2 to 100 requests, a pipelined one up to 1 to 6
    // batches, and a refused one 0 to 3 ordinary requests before the bad one.
    switch (slot.mode) {
      case Mode::KeepAlive: slot.remaining = static_cast<int>(pick(2, 100)); break;
      case Mode::Pipelined: slot.remaining = static_cast<int>(pick(1, 6)); break;
      case Mode::ServerRefusal: slot.remaining = static_cast<int>(pick(0, 3)); break;
      default: slot.remaining = 1; break;
    }
    slot.slow = slot.mode == Mode::SlowReader;

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      tally_.problem("connect", std::string("socket: ") + std::strerror(errno), "");
      return;
    }
    // Without TCP_NODELAY the kernel could hold back a small write until earlier data is
    // acknowledged, which would slow the load down.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (slot.slow) {
      // Set before connect because the window scale is agreed during the handshake.
      int small = 4096;  // a small window makes the server's writes wait on us
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal result for a non-blocking socket. A connect that succeeds at once
    // takes the same road, since the socket then reports itself writable.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
      tally_.problem("connect", std::string("connect: ") + std::strerror(errno), "");
      ::close(fd);
      return;
    }
    slot.fd = fd;
    // The new number tells this connection's events and timers from those of its predecessor.
    ++slot.generation;
    slot.progress = Clock::now();
    ++active_;
    epoll_event event{};
    // A connecting socket becomes writable when the attempt ends, whether it worked or not;
    // onEvent then reads the outcome.
    event.events = EPOLLOUT;
    event.data.u64 = (static_cast<std::uint64_t>(slot.generation & 0xffffffff) << 32) | static_cast<unsigned>(index);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    slot.wantOut = true;
  }

  void interest(int index) {
    Slot& slot = slots_[index];
    // Asks for write events only while something is left to send. Polling is level-triggered, so a
    // socket with free buffer space would otherwise wake the loop on every pass.
    bool out = slot.connecting || (slot.outAt < slot.out.size() && !slot.writeClosed);
    epoll_event event{};
    event.events = (slot.paused ? 0u : std::uint32_t{EPOLLIN}) | (out ? std::uint32_t{EPOLLOUT} : 0u);
    event.data.u64 = (static_cast<std::uint64_t>(slot.generation & 0xffffffff) << 32) | static_cast<unsigned>(index);
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.fd, &event);
    slot.wantOut = out;
  }

  // Closes the connection and at once starts the slot's next one. The caller's Slot reference then
  // shows the new connection, so callers have to return or compare the generation before going on.
  void finish(int index, bool reset = false) {
    Slot& slot = slots_[index];
    if (reset) {
      // Lingering switched on with a time of zero makes close drop unsent data and send a reset
      // instead of the usual FIN.
      linger abort{1, 0};
      ::setsockopt(slot.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(slot.fd);
    slot.fd = -1;
    // Makes timers still queued for the old connection void.
    ++slot.generation;
    --active_;
    start(index);
  }

  void fail(int index, const char* kind, std::string why) {
    Slot& slot = slots_[index];
    // Has to come before finish, whose restart clears slot.in and with it the bytes shown in the
    // report.
    tally_.problem(kind, std::move(why), slot.in);
    finish(index);
  }

  // Appends the request and its expectation in step, which keeps pending in the order of the bytes
  // sent. Nothing leaves until flush is called.
  void queue(int index, std::pair<std::string, Expect> request) {
    Slot& slot = slots_[index];
    count(request.second.kind);
    request.second.offset = slot.streamBytes;
    slot.streamBytes += static_cast<long>(request.first.size());
    slot.out += request.first;
    slot.pending.push_back(std::move(request.second));
  }

  // Sends what the connection does next once its answers are all in.
  void next(int index) {
    // Called once the connection is up and again when the last pending answer is complete. Each
    // case either queues more or finishes the connection; a case that finishes must return,
    // because flush would otherwise act on the slot's next connection.
    Slot& slot = slots_[index];
    slot.out.clear();
    slot.outAt = 0;
    switch (slot.mode) {
      case Mode::KeepAlive:
        if (slot.remaining-- <= 0 || !budgetLeft()) return finish(index);
        // remaining has just been lowered, so 0 marks the last planned request. From 2, the first
        // call leaves 1 and the second leaves 0 and may ask to close; without that, a third call
        // finishes.
        queue(index, ordinary(slot.finalClose && slot.remaining == 0));
        break;
      case Mode::NewConnection:
        if (slot.remaining-- <= 0) return finish(index);
        if (chance(25)) {  // HTTP/1.0 without keep-alive: no Connection field, then the end
          Expect expect;
          expect.kind = "HTTP/1.0 close";
          // Without a keep-alive field, an HTTP/1.0 answer has to be followed by the end of the
          // stream.
          expect.http10 = expect.closes = true;
          expect.contentLength = static_cast<long>(fixture_.small.size());
          expect.body = fixture_.small;
          expect.checkBody = true;
          queue(index, {"GET /small.txt HTTP/1.0\r\n\r\n", expect});
        } else {
          auto request = ordinary(true);
          queue(index, std::move(request));
        }
        break;
      case Mode::Pipelined: {
        if (slot.remaining-- <= 0 || !budgetLeft()) return finish(index);
        // Mostly 2 to 16 requests, with the upper end raised to 64 in 30 percent of the batches.
        // The whole batch goes into one output buffer before anything is sent.
        int batch = static_cast<int>(pick(2, chance(30) ? 64 : 16));
        for (int i = 0; i < batch; ++i) {
          // Only the very last request may ask to close, since requests sent behind a closing one
          // would get no answer.
          auto request = ordinary(slot.finalClose && slot.remaining == 0 && i == batch - 1);
          if (chance(30)) {  // padding moves where the requests meet the server's read buffer
            // Just after the request line, so the padding becomes the first field. That works for
            // each kind of request, with or without a body, and leaves the declared body length
            // true.
            std::size_t blank = request.first.find("\r\n") + 2;
            request.first.insert(blank, "X-Pad: " + std::string(static_cast<std::size_t>(pick(0, 300)), 'x') + "\r\n");
          }
          queue(index, std::move(request));
        }
        break;
      }
      case Mode::ServerRefusal:
        if (slot.remaining-- > 0) {
          queue(index, ordinary(false));
        } else {
          queue(index, refused());
        }
        break;
      case Mode::VanishInHead: {
        // Part of a head, then gone, at once or a little later, with a FIN or a reset.
        auto request = ordinary(false).first;
        std::size_t end = request.find("\r\n\r\n");
        count("vanish in head");
        // Takes between 1 and end + 1 bytes. Even the longest piece stops after the first CR of
        // the closing CR LF CR LF, so the server does not get a complete head.
        slot.out = request.substr(0, static_cast<std::size_t>(pick(1, static_cast<long>(end) + 1)));
        slot.vanishing = true;
        slot.rst = chance(50);
        break;
      }
      case Mode::VanishInBody: {
        count("vanish in body");
        // At most 90000 body bytes are sent, which is at least 10000 short of either declared
        // length, so the server is left waiting for the rest.
        long declared = chance(70) ? 100000 : 2000000;
        slot.out = "POST /small.txt HTTP/1.1\r\nHost: soak\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" +
                   std::string(static_cast<std::size_t>(pick(0, std::min<long>(declared - 1, 90000))), 'b');
        slot.vanishing = true;
        slot.rst = chance(50);
        break;
      }
      case Mode::VanishInFile: {
        if (slot.remaining-- <= 0) return finish(index);
        Expect expect;
        expect.kind = "vanish in 100 MiB file";
        expect.contentLength = static_cast<long>(fixture_.large.size());
        // Between 0 and 8 MiB; the client leaves once at least this much of the body has been
        // received and compared.
        expect.streamLimit = pick(0, 8 << 20);
        queue(index, {"GET /large.bin HTTP/1.1\r\nHost: soak\r\n\r\n", expect});
        slot.rst = chance(50);
        break;
      }
      case Mode::SlowReader: {
        if (slot.remaining-- <= 0) return finish(index);
        Expect expect;
        expect.closes = true;
        long which = pick(0, 2);
        if (which == 0) {
          expect.kind = "slow reader, 64 KiB file";
          expect.contentLength = static_cast<long>(fixture_.medium.size());
          expect.body = fixture_.medium;
          expect.checkBody = true;
          queue(index, {"GET /medium.bin HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n", expect});
        } else if (which == 1) {
          expect.kind = "slow reader, listing";
          expect.chunked = true;
          expect.contentLength = -1;
          expect.body = fixture_.listing;
          expect.checkBody = true;
          queue(index, {"GET /many/ HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n", expect});
        } else {
          expect.kind = "slow reader, 100 MiB file";
          expect.contentLength = static_cast<long>(fixture_.large.size());
          // From 64 KiB to 1 MiB, far less than for the fast reader above, because each read takes
          // at most 2048 bytes and is followed by a pause.
          expect.streamLimit = pick(64 << 10, 1 << 20);
          queue(index, {"GET /large.bin HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n", expect});
        }
        break;
      }
    }
    flush(index);
  }

  // Serves both uses of a timer: the delayed departure of a vanishing client and the end of a slow
  // reader's pause.
  void onTimer(int index) {
    Slot& slot = slots_[index];
    // The wait was the client's own, so it must not count towards the stall limit.
    slot.progress = Clock::now();
    if (slot.vanishing) return finish(index, slot.rst);
    if (slot.paused) {
      slot.paused = false;
      interest(index);
    }
  }

  // Sends until the buffer is empty or the socket is full; in the second case a write event calls
  // it again. It may end the connection, so a caller that goes on afterwards has to check the
  // generation first.
  void flush(int index) {
    Slot& slot = slots_[index];
    while (slot.outAt < slot.out.size() && !slot.writeClosed) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, which is handled
      // below, instead of a SIGPIPE.
      ssize_t wrote = ::send(slot.fd, slot.out.data() + slot.outAt, slot.out.size() - slot.outAt, MSG_NOSIGNAL);
      if (wrote > 0) {
        slot.outAt += static_cast<std::size_t>(wrote);
        slot.progress = Clock::now();
        continue;
      }
      if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) break;
      // The server may close while a refused request is still on its way
      // (the 431 case); its answer is then read as usual.
      if (!slot.pending.empty() && !slot.pending.front().raw.empty()) {
        slot.writeClosed = true;
        break;
      }
      // The client was leaving anyway, so a server that hangs up first is not a problem to report.
      if (slot.vanishing) return finish(index, slot.rst);
      return fail(index, slot.pending.empty() ? "write" : slot.pending.front().kind,
                  std::string("write failed: ") + std::strerror(errno));
    }
    if (slot.vanishing && slot.outAt == slot.out.size()) {
      // Half of these clients leave at once, the rest after 1 to 50 ms, so the server meets the
      // broken request both together with the close and before it.
      if (chance(50)) return finish(index, slot.rst);
      timers_.push({Clock::now() + std::chrono::milliseconds(pick(1, 50)), index, slot.generation});
    }
    bool out = slot.outAt < slot.out.size() && !slot.writeClosed;
    if (out != slot.wantOut) interest(index);
  }

  // The first event of a connection settles the connect; later ones write first and then read.
  void onEvent(int index, std::uint32_t events) {
    Slot& slot = slots_[index];
    if (slot.connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        tally_.problem("connect", std::string("connect: ") + std::strerror(error), "");
        return finish(index);
      }
      slot.connecting = false;
      // Has to come after connecting is cleared, so that reading is switched on, and before next,
      // which may finish the connection and put another one in the slot.
      interest(index);
      next(index);
      return;
    }
    if (events & EPOLLOUT) {
      std::uint64_t generation = slot.generation;
      flush(index);
      // flush ended the connection, and the remaining event bits belong to its old descriptor.
      if (slot.generation != generation) return;
    }
    // Hang-ups and errors go through receive as well: recv first hands over bytes still buffered
    // and then reports the end or the error.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) receive(index);
  }

  void receive(int index) {
    Slot& slot = slots_[index];
    std::uint64_t generation = slot.generation;
    std::size_t limit = slot.slow ? static_cast<std::size_t>(pick(256, 2048)) : 65536;
    // At most four reads of 64 KiB per event, so a connection in the middle of a large file cannot
    // starve the others. What is left is reported again on the next wait.
    for (int reads = 0; reads < 4; ++reads) {
      ssize_t got = ::recv(slot.fd, buffer_, limit, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (got <= 0) return ended(index, got < 0 ? std::strerror(errno) : nullptr);
      // What a vanishing client receives is thrown away, since no expectation exists to compare it
      // with.
      if (!slot.vanishing) slot.in.append(buffer_, static_cast<std::size_t>(got));
      slot.progress = Clock::now();
      if (slot.vanishing) continue;
      if (slot.pending.empty()) {
        if (slot.awaitingEnd) return fail(index, "after a closing answer", "bytes after the answer that ends the connection");
        return fail(index, "idle connection", "bytes nobody asked for");
      }
      answers(index);
      // answers may have finished this connection; reading on would take bytes from the new one.
      if (slot.generation != generation) return;
      if (slot.slow) {
        // Reading stops for 1 to 4 ms after each small read. With the small receive buffer this
        // fills the window and makes the server wait for room.
        slot.paused = true;
        interest(index);
        timers_.push({Clock::now() + std::chrono::milliseconds(pick(1, 4)), index, slot.generation});
        return;
      }
      // A short read means that the socket was drained, so another recv would most likely just
      // report EAGAIN.
      if (static_cast<std::size_t>(got) < limit) return;
    }
  }

  // The server ended the stream (or reset it).
  void ended(int index, const char* error) {
    // Decides whether the end was due. It is fine for a vanishing client, after a complete refusal
    // and after a closing answer; elsewhere it is reported. error is null for an orderly end.
    Slot& slot = slots_[index];
    if (slot.vanishing) return finish(index);
    if (!slot.pending.empty()) {
      Expect& expect = slot.pending.front();
      if (!expect.raw.empty()) {
        // A refusal counts as complete even when a reset follows. The server may close with part
        // of the request unread, as in the 431 case, and that produces a reset behind the answer.
        if (slot.in == expect.raw) {
          ++checked_[expect.kind];
          return finish(index);
        }
        return fail(index, expect.kind, error ? std::string("reset before the whole answer: ") + error
                                              : std::string("answer differs from the server's own refusal"));
      }
      if (slot.head && !expect.head && !slot.head->field("content-length") && !slot.head->field("transfer-encoding")) {
        // A body that runs to the end of the stream.
        std::string_view body = std::string_view(slot.in).substr(slot.bodyAt);
        // Here the end of the stream is the only sign that the body is whole, so a reset could
        // hide a truncated one.
        if (error) return fail(index, expect.kind, std::string("reset in a body ended by close: ") + error);
        return complete(index, body, slot.in.size());
      }
      return fail(index, expect.kind,
                  std::string(error ? "reset" : "end of stream") + (slot.head ? " in the body" : " before the answer") +
                      (error ? std::string(": ") + error : ""));
    }
    if (slot.awaitingEnd && !error) return finish(index);
    if (slot.awaitingEnd) return fail(index, "after a closing answer", std::string("reset instead of a close: ") + error);
    return fail(index, "idle connection", std::string("the server ended a keep-alive connection") +
                                              (error ? std::string(": ") + error : ""));
  }

  // Takes every complete answer out of the input.
  void answers(int index) {
    Slot& slot = slots_[index];
    std::uint64_t generation = slot.generation;
    // One read can bring several pipelined answers, so the loop goes on while requests are open.
    // complete may end the connection through next, and the generation test stops the loop then.
    while (!slot.pending.empty() && slot.generation == generation) {
      Expect& expect = slot.pending.front();
      if (!expect.raw.empty()) {
        // What has come so far must be a beginning of the expected bytes, so a difference is found
        // with the first wrong byte and not at the end of the stream.
        if (slot.in.size() > expect.raw.size() || !std::string_view(expect.raw).starts_with(slot.in))
          return fail(index, expect.kind, "answer differs from the server's own refusal");
        return;  // complete only with the end of the stream
      }
      if (!slot.head) {
        std::size_t end = slot.in.find("\r\n\r\n");
        if (end == std::string::npos) {
          // Limits how much is collected while looking for the empty line that ends the head.
          if (slot.in.size() > 16384) return fail(index, expect.kind, "head without an end");
          return;
        }
        // The parsed head stays in the slot, so when more of the body arrives it is neither parsed
        // nor checked a second time.
        slot.head = parseHead(std::string_view(slot.in).substr(0, end));
        if (!slot.head) return fail(index, expect.kind, "malformed answer head");
        std::string why = checkHead(*slot.head, expect);
        if (why.empty() && !expect.parts.empty()) {
          // The boundary is the server's choice; everything else is fixed.
          std::string boundary = boundaryOf(*slot.head);
          if (boundary.empty()) {
            why = "multipart Content-Type";
          } else {
            // The boundary is known only now, so the body and its length could not be prepared
            // when the request was queued.
            slot.expected = multipartBody(fixture_, boundary, expect.parts);
            const std::string* length = slot.head->field("content-length");
            if (!length || *length != std::to_string(slot.expected.size())) why = "multipart Content-Length";
            expect.body = slot.expected;
            expect.checkBody = true;
          }
        }
        if (!why.empty()) return fail(index, expect.kind, why);
        // Skips the CR LF CR LF that ends the head.
        slot.bodyAt = end + 4;
        slot.chunkAt = slot.bodyAt;
        slot.chunkedBody.clear();
        slot.streamed = 0;
      }
      const Head& head = *slot.head;
      // HTTP gives these answers no body, whatever Content-Length says; for HEAD it states the
      // length GET would have.
      bool bodyless = expect.head || (head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304;
      const std::string* length = head.field("content-length");
      if (bodyless) {
        // Only the head is used up. Body bytes wrongly sent after it stay in the input and are
        // reported with the next answer or as unasked-for bytes.
        complete(index, {}, slot.bodyAt);
      } else if (expect.streamLimit >= 0) {
        // Compared as it comes and not kept.
        std::string_view piece = std::string_view(slot.in).substr(slot.bodyAt);
        // The piece belongs at offset streamed in the file. Should it reach past the end of the
        // file, the shorter view on the left makes the comparison fail.
        if (fixture_.large.substr(static_cast<std::size_t>(slot.streamed), piece.size()) != piece)
          return fail(index, expect.kind, "body differs from the file");
        slot.streamed += static_cast<long>(piece.size());
        // Drops the compared bytes but keeps the head, so memory use does not grow with the length
        // of the body.
        slot.in.resize(slot.bodyAt);
        if (slot.streamed >= expect.streamLimit) {
          ++checked_[expect.kind];
          return finish(index, slot.rst);
        }
        return;
      } else if (head.field("transfer-encoding")) {
        // False means either that bytes are missing or that the connection has failed and the slot
        // may hold a new one; in both cases this call is over.
        if (!chunks(index)) return;
      } else if (length) {
        std::size_t need = slot.bodyAt + static_cast<std::size_t>(std::strtoull(length->c_str(), nullptr, 10));
        if (slot.in.size() < need) return;
        complete(index, std::string_view(slot.in).substr(slot.bodyAt, need - slot.bodyAt), need);
      } else {
        return;  // runs to the end of the stream
      }
    }
  }

  // Decodes chunks as they arrive; true once the last one is in.
  bool chunks(int index) {
    // Each call goes on at chunkAt. A chunk that is still incomplete is looked at again from its
    // size line next time; finished ones are not decoded twice.
    Slot& slot = slots_[index];
    const Expect& expect = slot.pending.front();
    for (;;) {
      std::size_t line = slot.in.find("\r\n", slot.chunkAt);
      if (line == std::string::npos) {
        if (slot.in.size() - slot.chunkAt > 32) fail(index, expect.kind, "chunk size line too long");
        return false;
      }
      std::string_view size = std::string_view(slot.in).substr(slot.chunkAt, line - slot.chunkAt);
      // Accepts lower-case hex without leading zeros: "1a3" means 419 bytes, "0" is the last
      // chunk, and "0a" is malformed. A chunk extension fails too, since ";" is not a hex digit.
      bool valid = !size.empty() && (size == "0" || size[0] != '0');
      for (char ch : size) valid = valid && (std::isdigit(static_cast<unsigned char>(ch)) || (ch >= 'a' && ch <= 'f'));
      if (!valid) {
        fail(index, expect.kind, "malformed chunk size '" + std::string(size) + "'");
        return false;
      }
      std::size_t bytes = std::strtoull(std::string(size).c_str(), nullptr, 16);
      std::size_t data = line + 2;
      // Waits for the data and the CR LF behind it, so a chunk is taken whole or not at all.
      if (slot.in.size() < data + bytes + 2) return false;
      if (slot.in.compare(data + bytes, 2, "\r\n") != 0) {
        fail(index, expect.kind, "chunk not followed by CR LF");
        return false;
      }
      // For the last chunk the CR LF just checked is the empty line that ends the body. A trailer
      // field in its place would have failed that check.
      if (bytes == 0) {
        // Moved into a local so that the view passed to complete does not depend on the slot,
        // which complete resets and may start afresh.
        std::string body = std::move(slot.chunkedBody);
        complete(index, body, data + 2);
        return true;
      }
      slot.chunkedBody.append(slot.in, data, bytes);
      slot.chunkAt = data + bytes + 2;
    }
  }

  // One whole answer of `used` bytes with the given body.
  void complete(int index, std::string_view body, std::size_t used) {
    // `body` may be a view into slot.in, so it has to be compared before the erase below.
    Slot& slot = slots_[index];
    Expect& expect = slot.pending.front();
    if (expect.checkBody && body != expect.body)
      return fail(index, expect.kind,
                  "body of " + std::to_string(body.size()) + " bytes differs from the " +
                      std::to_string(expect.body.size()) + " expected");
    ++checked_[expect.kind];
    // Copied because the pop destroys the Expect.
    bool closes = expect.closes;
    slot.pending.pop_front();
    // Bytes beyond `used` already belong to the next pipelined answer and stay.
    slot.in.erase(0, used);
    slot.head.reset();
    slot.chunkedBody.clear();
    slot.bodyAt = 0;
    if (closes) {
      if (!slot.pending.empty()) {
        slot.awaitingEnd = true;
        return fail(index, slot.pending.front().kind, "request after a closing one was answered or dropped oddly");
      }
      // The client does not close here. It waits for the server to do so, which ended accepts; a
      // server that keeps the connection open is caught by scanForStalls.
      slot.awaitingEnd = true;
      if (!slot.in.empty()) return fail(index, "after a closing answer", "bytes after the answer that ends the connection");
      return;
    }
    // With pipelining, nothing new is sent until the whole batch has been answered.
    if (slot.pending.empty()) next(index);
  }

  // Walks over the slots about once a second. A stalled connection is reported through fail, which
  // also puts a new one in its slot while the budget lasts.
  void scanForStalls(Clock::time_point now) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (slot.fd < 0 || now - slot.progress < std::chrono::seconds(options_.stallSeconds)) continue;
      const char* kind = slot.pending.empty() ? (slot.awaitingEnd ? "after a closing answer" : "connect")
                                              : slot.pending.front().kind;
      std::string why = "no progress for " + std::to_string(options_.stallSeconds) + " s";
      if (!slot.pending.empty())
        why += " (" + std::to_string(slot.pending.size()) + " answers outstanding; the first of their requests begins at byte " +
               std::to_string(slot.pending.front().offset) + " of " + std::to_string(slot.streamBytes) + " sent)";
      fail(static_cast<int>(i), kind, why);
    }
  }

  // Closes the connections directly instead of through finish, which would start new ones. run
  // leaves its loop right after this call.
  void abandonAll(const char* why) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (slot.fd < 0) continue;
      tally_.problem(slot.pending.empty() ? "unfinished" : slot.pending.front().kind, why, "");
      ::close(slot.fd);
      slot.fd = -1;
      --active_;
    }
  }

  const Options& options_;
  const Fixture& fixture_;
  Tally& tally_;
  // Requests sent by all workers of this round; it belongs to runRound.
  std::atomic<long>& issued_;
  long budget_;
  // Sized in the constructor and not resized later, so the Slot references held throughout this
  // class stay valid.
  std::vector<Slot> slots_;
  // One generator per worker, seeded differently for each, so that drawing needs no lock.
  std::mt19937_64 random_;
  Clock::time_point deadline_;
  int epoll_ = -1;
  // Slots with an open descriptor; run ends when it reaches 0.
  int active_ = 0;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::map<std::string, long> sent_, checked_;
  // One buffer serves every slot, since a single thread reads and copies the bytes out before the
  // next recv.
  char buffer_[65536];
};

// ------------------------------------------------------------------ probe

// One request every few milliseconds on a connection of its own; keeps the
// latencies while `measuring` is set.
class Probe {
 public:
  Probe(const Options& options, const Fixture& fixture, Tally& tally)
      : options_(options), fixture_(fixture), tally_(tally) {}

  void start() { thread_ = std::thread([this] { run(); }); }
  // Must come before report, which reads latencies_ without a lock, and before the object is
  // destroyed, since destroying a running std::thread terminates the program.
  void stop() {
    stop_ = true;
    thread_.join();
  }
  void measure(bool on) { measuring_ = on; }

  void report() const {
    std::vector<double> sorted = latencies_;
    std::sort(sorted.begin(), sorted.end());
    // Takes the value at the rounded-down position: for 1000 samples p99 is index 989, from 0.99 *
    // 999.
    auto at = [&](double q) { return sorted.empty() ? 0.0 : sorted[static_cast<std::size_t>(q * (sorted.size() - 1))]; };
    std::printf("probe: %zu requests, one every %d ms on its own keep-alive connection; latency median %.2f ms, "
                "p99 %.2f ms, p99.9 %.2f ms, worst %.2f ms; %ld failed\n",
                sorted.size(), options_.probeIntervalMs, at(0.5), at(0.99), at(0.999),
                sorted.empty() ? 0.0 : sorted.back(), failures_.load());
  }

 private:
  // A blocking socket with limits of 5 seconds, so a server that stops answering shows up as a
  // failed exchange instead of holding the probe, and then stop, forever. Returns -1 when the
  // connection cannot be made.
  int connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // One exchange; empty when the answer was the small file.
  std::string exchange(int fd) {
    static constexpr std::string_view request = "GET /small.txt HTTP/1.1\r\nHost: probe\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return "send failed";
    std::string in;
    char buffer[8192];
    std::size_t end = std::string::npos;
    for (;;) {
      if (end == std::string::npos) end = in.find("\r\n\r\n");
      // The expected length is known, so reading stops once that much has arrived; extra bytes are
      // caught by the comparison at the end.
      if (end != std::string::npos && in.size() >= end + 4 + fixture_.small.size()) break;
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return got == 0 ? "end of stream" : std::string("no answer: ") + std::strerror(errno);
      in.append(buffer, static_cast<std::size_t>(got));
    }
    auto head = parseHead(std::string_view(in).substr(0, end));
    if (!head) return "malformed head";
    // The defaults describe the wanted answer: HTTP/1.1, status 200, connection left open.
    Expect expect;
    expect.contentLength = static_cast<long>(fixture_.small.size());
    std::string why = checkHead(*head, expect);
    if (!why.empty()) return why;
    // Compares everything behind the head up to the end of the input, so surplus bytes fail as
    // well.
    if (in.compare(end + 4, std::string::npos, fixture_.small) != 0) return "body differs or extra bytes";
    return {};
  }

  void run() {
    int fd = -1;
    Clock::time_point next = Clock::now();
    while (!stop_) {
      // The due times lie on a fixed grid and do not depend on how long an exchange took. With 5
      // ms steps, one that takes 12 ms is followed by others without a pause until the grid is
      // caught up.
      next += std::chrono::milliseconds(options_.probeIntervalMs);
      // Taken before a reconnect, so its cost is part of the measured latency.
      Clock::time_point began = Clock::now();
      if (fd < 0) fd = connect();
      std::string why = fd < 0 ? std::string("connect failed") : exchange(fd);
      double took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      if (!why.empty()) {
        ++failures_;
        tally_.problem("probe", why, "");
        if (fd >= 0) ::close(fd);
        // Makes the next turn open a new connection, since bytes of the failed answer may still
        // arrive on the old one.
        fd = -1;
      }
      // Failed exchanges are timed as well, so one that ran into a time limit shows in the worst
      // latency.
      if (measuring_) latencies_.push_back(took);
      std::this_thread::sleep_until(std::max(next, Clock::now()));
    }
    if (fd >= 0) ::close(fd);
  }

  const Options& options_;
  const Fixture& fixture_;
  Tally& tally_;
  std::thread thread_;
  // Atomic because main sets them while the probe thread runs.
  std::atomic<bool> stop_{false}, measuring_{false};
  std::atomic<long> failures_{0};
  // Written by the probe thread alone and read after stop has joined it.
  std::vector<double> latencies_;
};

// ------------------------------------------------------------------ server figures

struct ServerFigures {
  // Stays -1 when the server's descriptor directory cannot be opened; rssKiB likewise when the
  // status file has no VmRSS line.
  long descriptors = -1;
  long rssKiB = -1;
};

// Reads both figures from /proc: each entry in fd is one open descriptor, and VmRSS in status is
// given in KiB.
ServerFigures figuresOf(int pid) {
  ServerFigures figures;
  std::string base = "/proc/" + std::to_string(pid);
  if (DIR* dir = ::opendir((base + "/fd").c_str())) {
    figures.descriptors = 0;
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++figures.descriptors;
    ::closedir(dir);
  }
  std::string status = readFile(base + "/status");
  std::size_t at = status.find("VmRSS:");
  if (at != std::string::npos) figures.rssKiB = std::atol(status.c_str() + at + 6);
  return figures;
}

bool serverAlive(int pid) {
  // Signal 0 delivers nothing and only tests whether the process can be signalled.
  if (::kill(pid, 0) != 0) return false;
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("State:");
  // A process that has exited but has not been reaped still passes the kill test, so its state
  // letter is checked: "State:" is followed by a tab, and Z marks a zombie.
  return at != std::string::npos && status.compare(at + 6, 3, "\tZ ") != 0;
}

// After the clients closed: waits (bounded) until the server is back at
// `baseline` descriptors, or until the count holds still when no baseline is
// known yet.
ServerFigures settle(int pid, long baseline) {
  ServerFigures last = figuresOf(pid);
  int still = 0;
  // At most 200 samples 50 ms apart, so about 10 seconds of waiting.
  for (int i = 0; i < 200 && serverAlive(pid); ++i) {
    std::this_thread::sleep_for(50ms);
    ServerFigures now = figuresOf(pid);
    still = now.descriptors == last.descriptors ? still + 1 : 0;
    last = now;
    // With a baseline, the count must be at or below it and unchanged for 4 samples, 200 ms.
    // Without one, it must hold still for 20 samples, a full second, because nothing else shows
    // that the closing is over.
    if (baseline >= 0 ? now.descriptors <= baseline && still >= 4 : still >= 20) break;
  }
  return last;
}

std::string mebibytes(long kib) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", kib / 1024.0);
  return text;
}

// The type the server gives the medium file; the parts of a multipart answer carry it.
std::string discoverType(const Options& options) {
  // Up to 50 attempts 100 ms apart give a server that has just been started about 5 seconds to
  // begin listening. Only a failed connect is repeated; a server that answers wrongly ends the
  // program.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // Asks for a close so that the answer can simply be read until the stream ends.
      static constexpr std::string_view request = "HEAD /medium.bin HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n";
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      std::string in;
      char buffer[4096];
      ssize_t got;
      while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) in.append(buffer, static_cast<std::size_t>(got));
      ::close(fd);
      std::size_t end = in.find("\r\n\r\n");
      // Without the empty line the text passed on is empty, which parseHead refuses, so a cut-off
      // head is not used.
      auto head = parseHead(std::string_view(in).substr(0, end == std::string::npos ? 0 : end));
      if (head && head->status == 200 && head->field("content-type")) return *head->field("content-type");
      usage("HEAD /medium.bin did not give 200 with a Content-Type");
    }
    ::close(fd);
    std::this_thread::sleep_for(100ms);
  }
  usage("the server does not accept connections");
}

long number(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  // The number has to fill the whole argument, so "10k" is refused, as is a negative value.
  if (!end || *end || value < 0) usage("not a number");
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    // Each option takes a value, so a name in last place is an error.
    if (i + 1 >= argc) usage(("missing value of " + name).c_str());
    const char* value = argv[++i];
    if (name == "--dist") options.dist = value;
    else if (name == "--port") options.port = static_cast<int>(number(value));
    else if (name == "--server-pid") options.serverPid = static_cast<int>(number(value));
    else if (name == "--connections") options.connections = static_cast<int>(number(value));
    else if (name == "--requests") options.requests = number(value);
    else if (name == "--rounds") options.rounds = static_cast<int>(number(value));
    else if (name == "--threads") options.threads = static_cast<int>(number(value));
    else if (name == "--warmup") options.warmup = number(value);
    else if (name == "--seed") options.seed = static_cast<std::uint64_t>(number(value));
    else if (name == "--probe-interval-ms") options.probeIntervalMs = static_cast<int>(number(value));
    else if (name == "--stall-seconds") options.stallSeconds = static_cast<int>(number(value));
    else if (name == "--round-seconds") options.roundSeconds = static_cast<int>(number(value));
    else if (name == "--modes") options.modes = value;
    else usage(("unknown option " + name).c_str());
  }
  if (options.dist.empty() || options.serverPid <= 0) usage("--dist and --server-pid are required");
  if (options.connections < 1 || options.rounds < 1 || options.threads < 1 || options.probeIntervalMs < 1)
    usage("connections, rounds, threads and the probe interval must be at least 1");
  // Gives every worker at least one connection.
  options.threads = std::min(options.threads, options.connections);
  // The bound includes the end of the text, so a trailing comma leaves an empty last name, which
  // is refused: "keep-alive," is 11 characters long and is looked at again from position 11.
  for (std::size_t from = 0; !options.modes.empty() && from <= options.modes.size();) {
    std::size_t comma = std::min(options.modes.find(',', from), options.modes.size());
    std::string name = options.modes.substr(from, comma - from);
    bool known = false;
    for (const auto& entry : modeWeights) known = known || name == entry.name;
    if (!known) usage(("unknown mode " + name).c_str());
    from = comma + 1;
  }
  // A budget of 50,000 gives a warm-up of 5,000; from 1,000,000 upwards it stays at 100,000.
  if (options.warmup < 0) options.warmup = std::min(options.requests / 10, 100000L);
  return options;
}

// Runs one round over all connections; returns its duration in seconds.
double runRound(const Options& options, const Fixture& fixture, Tally& tally, long budget, std::uint64_t seed) {
  // Starts at 0 for every round. The workers hold references to it, which is fine because their
  // threads are joined before this function returns.
  std::atomic<long> issued{0};
  Clock::time_point began = Clock::now();
  Clock::time_point deadline = began + std::chrono::seconds(options.roundSeconds);
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < options.threads; ++t) {
    // Spreads the remainder over the first threads: 2000 connections on 6 threads give 334 to the
    // first two and 333 to the other four.
    int share = options.connections / options.threads + (t < options.connections % options.threads ? 1 : 0);
    // The factor keeps the worker seeds of neighbouring rounds apart, since t stays far below
    // 1000003.
    workers.push_back(
        std::make_unique<Worker>(options, fixture, tally, issued, budget, share, seed * 1000003 + t, deadline));
  }
  // The threads start after the vector of workers is complete, so the references they capture are
  // not moved by a growing vector.
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->run(); });
  for (auto& thread : threads) thread.join();
  return std::chrono::duration<double>(Clock::now() - began).count();
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  // Raises the soft descriptor limit to the hard one, which needs no privilege.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  // The extra 100 leaves room for descriptors beyond the client connections, such as the epoll
  // instances, the probe and the files read along the way.
  if (files.rlim_cur < static_cast<rlim_t>(options.connections) + 100)
    usage(("the descriptor limit " + std::to_string(files.rlim_cur) + " is too low for the connections").c_str());

  Fixture fixture;
  fixture.small = readFile(options.dist + "/small.txt");
  fixture.index = readFile(options.dist + "/index.html");
  fixture.medium = readFile(options.dist + "/medium.bin");
  fixture.large = mapFile(options.dist + "/large.bin");
  fixture.listing = expectedListing(options.dist + "/many");
  // Needs the server to be running, and so also serves as the check that it can be reached before
  // any load starts.
  fixture.mediumType = discoverType(options);
  // The 4096 bytes are a precondition of the suffix ranges in ordinary, which go up to that
  // length.
  if (fixture.small.size() > 2048 || fixture.index.size() > 2048 || fixture.medium.size() < 4096)
    usage("the fixture is not the one bench/make_fixture.sh makes");

  Tally tally;
  Probe probe(options, fixture, tally);
  // Started before the warm-up, so the server's descriptor for the probe connection is already
  // part of the baseline.
  probe.start();
  // Rounded up: 1,000,000 requests in 3 rounds give 333,334 each.
  long perRound = (options.requests + options.rounds - 1) / options.rounds;
  std::printf("soak: %d connections on %d threads; warm-up of %ld requests, then %d rounds of %ld; seed %llu\n",
              options.connections, options.threads, options.warmup, options.rounds, perRound,
              static_cast<unsigned long long>(options.seed));
  std::fflush(stdout);

  bool failed = false;
  // The warm-up answers are checked like the others, and a wrong one makes the run fail; only the
  // latencies of this phase are left out.
  double seconds = runRound(options, fixture, tally, options.warmup, options.seed);
  ServerFigures baseline = settle(options.serverPid, -1);
  std::printf("warm-up: %.1f s; baseline: %ld descriptors, RSS %s\n", seconds, baseline.descriptors,
              mebibytes(baseline.rssKiB).c_str());
  std::fflush(stdout);

  probe.measure(true);
  long before = tally.total();
  double loaded = 0;
  for (int round = 1; round <= options.rounds && !failed; ++round) {
    seconds = runRound(options, fixture, tally, perRound, options.seed + static_cast<std::uint64_t>(round));
    loaded += seconds;
    // The tally runs on through all rounds, so the round's own share is the difference from the
    // previous total.
    long sent = tally.total() - before;
    before = tally.total();
    if (!serverAlive(options.serverPid)) {
      std::printf("round %d: the server is gone\n", round);
      failed = true;
      break;
    }
    ServerFigures after = settle(options.serverPid, baseline.descriptors);
    // Only descriptors decide about growth. Memory is printed for the reader and does not affect
    // the result.
    bool grew = after.descriptors > baseline.descriptors;
    failed = failed || grew;
    std::printf("round %d: %ld requests in %.1f s (%.0f/s); descriptors %ld (baseline %ld, %+ld%s); RSS %s (%+.1f MiB)\n",
                round, sent, seconds, sent / seconds, after.descriptors, baseline.descriptors,
                after.descriptors - baseline.descriptors, grew ? ", GREW" : "", mebibytes(after.rssKiB).c_str(),
                (after.rssKiB - baseline.rssKiB) / 1024.0);
    std::fflush(stdout);
  }
  // The probe has to be stopped before the reports, so that its latencies and problems are final.
  probe.measure(false);
  probe.stop();

  tally.report();
  probe.report();
  long unexpected = tally.unexpected();
  // Problems entered by the probe count here too, since it reports into the same tally.
  failed = failed || unexpected > 0;
  std::printf("result: %s\n", failed ? "FAIL" : "PASS");
  return failed ? 1 : 0;
}
