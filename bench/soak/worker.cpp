// One load thread: its share of the client connections, each a slot driven by
// an epoll loop of its own, from connecting through sending, reading and
// checking answers, to closing and starting the next connection, with timers
// for pauses and a scan for stalled connections. Bounded by the round's
// request budget and deadline.

#include "bench/soak/worker.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bench/soak/net.hpp"
#include "bench/soak/slow_reader.hpp"
#include "bench/soak/vanishing_clients.hpp"

namespace soak {
namespace {

using namespace std::chrono_literals;

// Plays many clients at once without blocking on a single one. run() passes socket events to
// onEvent(), which calls flush() for output and receive() for input; received bytes go through
// answers(), act() and answered(), and once nothing is pending next() asks for the client's next
// turn. finish() closes a connection and at once tries to start another in the same slot, so a
// call deep in this chain can replace the connection under its caller. The slot's generation,
// raised at each start and finish, is how callers, queued events and timers notice that.
constexpr const char* afterClosingAnswer = "after a closing answer";
constexpr const char* bytesAfterClosingAnswer = "bytes after the answer that ends the connection";

}  // namespace

// Runs until no slot has an open connection: slots that find the budget used up stay idle, and
// active_ falls to 0. Counts stay local until the end, so the shared lock is not taken for each
// request.
void Worker::run() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < slots_.size(); ++i) start(static_cast<int>(i));
  std::vector<epoll_event> events(512);
  Clock::time_point nextScan = Clock::now() + 1s;
  while (active_ > 0) {
    Clock::time_point now = Clock::now();
    if (now > deadline_) {
      abandonAll("round time limit reached with the answer still missing");
      break;
    }
    int timeout = 200;
    // The cast cuts 2.4 ms to 2, so 1 is added to wake after the timer is due and not just before
    // it. The cap of 200 ms keeps the deadline and the stall scan on time when the sockets are
    // quiet.
    if (!timers_.empty())
      timeout = static_cast<int>(std::clamp<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(timers_.top().at - now).count() + 1, 0, 200));
    int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < ready; ++i) {
      int slot = static_cast<int>(events[i].data.u64 & 0xffffffff);
      std::uint64_t generation = events[i].data.u64 >> 32;
      // A generation that no longer matches belongs to a connection this slot has already given
      // up.
      if ((slots_[slot].generation & 0xffffffff) != generation || slots_[slot].fd < 0) continue;
      onEvent(slot, events[i].events);
    }
    now = Clock::now();
    while (!timers_.empty() && timers_.top().at <= now) {
      // Copied, because pop() destroys the element that top() refers to.
      Timer timer = timers_.top();
      timers_.pop();
      // Timers are not cancelled when their connection ends; a leftover one is recognised here and
      // dropped.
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

void Worker::count(const char* kind) {
  ++sent_[kind];
  // Relaxed order is enough, as no other data is published through this counter.
  issued_.fetch_add(1, std::memory_order_relaxed);
}

// An event's slot and the low half of its generation.
std::uint64_t Worker::tag(int index) const {
  // Generation 3 of slot 5 gives 0x300000005; run() takes the two halves apart again.
  return (static_cast<std::uint64_t>(slots_[index].generation & 0xffffffff) << 32) | static_cast<unsigned>(index);
}

void Worker::later(int index, std::chrono::milliseconds delay) {
  timers_.push({Clock::now() + delay, index, slots_[index].generation});
}

// ---- connection life

void Worker::start(int index) {
  Slot& slot = slots_[index];
  if (!budgetLeft()) return;  // this slot stays idle for the rest of the round
  slot.client = newClient(options_.modes, random_);
  slot.connecting = true;
  slot.awaitingEnd = slot.vanishing = slot.rst = slot.writeClosed = slot.paused = false;
  slot.out.clear();
  slot.outAt = 0;
  slot.in.clear();
  slot.pending.clear();
  slot.reader.reset();
  slot.streamBytes = 0;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Returning before active_ is raised leaves the slot idle for the rest of the round.
    tally_.problem("connect", std::string("socket: ") + std::strerror(errno), "");
    return;
  }
  setOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  // Has to come before connect(), since the window scale is settled in the handshake.
  if (slot.slow()) setOption(fd, SOL_SOCKET, SO_RCVBUF, slowReceiveBuffer);
  sockaddr_in address = loopback(options_.port);
  // EINPROGRESS is the usual result on a non-blocking socket; onEvent() learns the outcome later.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    tally_.problem("connect", std::string("connect: ") + std::strerror(errno), "");
    ::close(fd);
    return;
  }
  slot.fd = fd;
  // Raised before tag() is called, so that the registration carries the new number.
  ++slot.generation;
  slot.progress = Clock::now();
  ++active_;
  epoll_event event{};
  // Becoming writable is the sign that the connection attempt is over, for better or worse.
  event.events = EPOLLOUT;
  event.data.u64 = tag(index);
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  slot.wantOut = true;
}

void Worker::interest(int index) {
  Slot& slot = slots_[index];
  bool out = slot.connecting || (slot.outAt < slot.out.size() && !slot.writeClosed);
  epoll_event event{};
  // A paused slot drops EPOLLIN; epoll is level-triggered here and would otherwise report the
  // unread bytes again and again.
  event.events = (slot.paused ? 0u : std::uint32_t{EPOLLIN}) | (out ? std::uint32_t{EPOLLOUT} : 0u);
  event.data.u64 = tag(index);
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.fd, &event);
  slot.wantOut = out;
}

void Worker::finish(int index, bool reset) {
  Slot& slot = slots_[index];
  if (reset) {
    // Lingering for zero seconds makes close() send a reset instead of a FIN.
    linger abort{1, 0};
    ::setsockopt(slot.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  ::close(slot.fd);
  slot.fd = -1;
  ++slot.generation;
  --active_;
  // From here on the slot may hold a new connection, so callers return right after finish() or
  // compare generations.
  start(index);
}

void Worker::fail(int index, const char* kind, std::string why) {
  Slot& slot = slots_[index];
  // Reported before finish(), because starting the next connection clears slot.in.
  tally_.problem(kind, std::move(why), slot.in);
  finish(index);
}

void Worker::queue(int index, Request request) {
  Slot& slot = slots_[index];
  count(request.expect.kind);
  // Where the request begins in the connection's stream: requests of 50 and 70 bytes get offsets 0
  // and 50, and streamBytes ends at 120. The stall message prints both.
  request.expect.offset = slot.streamBytes;
  slot.streamBytes += static_cast<long>(request.bytes.size());
  slot.out += request.bytes;
  // Kept in sending order, which is also the order in which HTTP/1.1 answers arrive.
  slot.pending.push_back(std::move(request.expect));
}

// Sends what the connection does next once its answers are all in.
void Worker::next(int index) {
  Slot& slot = slots_[index];
  slot.out.clear();
  slot.outAt = 0;
  Turn turn = nextTurn(slot.client, {random_, fixture_, budgetLeft()});
  if (turn.end) return finish(index);
  for (Request& request : turn.requests) queue(index, std::move(request));
  if (turn.vanishKind) {
    count(turn.vanishKind);
    // These bytes bypass queue(), so nothing is pending and no answer is expected.
    slot.out = std::move(turn.vanishBytes);
    slot.vanishing = true;
  }
  // Set before flush(), which may already end the connection and needs to know how.
  slot.rst = turn.reset;
  flush(index);
}

void Worker::onTimer(int index) {
  Slot& slot = slots_[index];
  // A deliberate pause counts as progress, or the stall scan could take it for a hang.
  slot.progress = Clock::now();
  if (slot.vanishing) return finish(index, slot.rst);
  if (slot.paused) {
    slot.paused = false;
    interest(index);
  }
}

// ---- bytes in and out

void Worker::flush(int index) {
  Slot& slot = slots_[index];
  while (slot.outAt < slot.out.size() && !slot.writeClosed) {
    ssize_t wrote = ::send(slot.fd, slot.out.data() + slot.outAt, slot.out.size() - slot.outAt, MSG_NOSIGNAL);
    if (wrote > 0) {
      slot.outAt += static_cast<std::size_t>(wrote);
      slot.progress = Clock::now();
      continue;
    }
    // The socket is full for now; the unsent rest goes out when EPOLLOUT arrives, which the end of
    // this method asks for.
    if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) break;
    // The server may close while a refused request is still on its way
    // (the 431 case); its answer is then read as usual.
    if (!slot.pending.empty() && !slot.pending.front().raw.empty()) {
      slot.writeClosed = true;
      break;
    }
    // A vanishing client was about to leave anyway, so a server that closes first is not a problem
    // to report.
    if (slot.vanishing) return finish(index, slot.rst);
    return fail(index, slot.pending.empty() ? "write" : slot.pending.front().kind,
                std::string("write failed: ") + std::strerror(errno));
  }
  // All bytes are out: leave now, or set the timer that lets onTimer() do it.
  if (slot.vanishing && slot.outAt == slot.out.size()) {
    auto delay = vanishDelay(random_);
    if (!delay) return finish(index, slot.rst);
    later(index, *delay);
  }
  bool out = slot.outAt < slot.out.size() && !slot.writeClosed;
  // Saves a system call when the wish to write has not changed.
  if (out != slot.wantOut) interest(index);
}

void Worker::onEvent(int index, std::uint32_t events) {
  Slot& slot = slots_[index];
  if (slot.connecting) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    // SO_ERROR holds the outcome of the non-blocking connect; 0 means it succeeded.
    if (error != 0) {
      tally_.problem("connect", std::string("connect: ") + std::strerror(error), "");
      return finish(index);
    }
    slot.connecting = false;
    // Comes before next(), which may end this connection and put another in the slot.
    interest(index);
    next(index);
    return;
  }
  if (events & EPOLLOUT) {
    std::uint64_t generation = slot.generation;
    flush(index);
    // flush() ended the connection, so the remaining event bits are not about the one now in the
    // slot.
    if (slot.generation != generation) return;
  }
  // Hang-ups and errors go the same way, since recv() then tells how the stream ended.
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) receive(index);
}

void Worker::receive(int index) {
  Slot& slot = slots_[index];
  std::uint64_t generation = slot.generation;
  std::size_t limit = slot.slow() ? slowReadSize(random_) : 65536;
  // At most four reads, 256 KiB at full speed, so one busy connection does not hold up the others;
  // epoll reports what is left.
  for (int reads = 0; reads < 4; ++reads) {
    ssize_t got = ::recv(slot.fd, buffer_, limit, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) return ended(index, got < 0 ? std::strerror(errno) : nullptr);
    if (!slot.vanishing) slot.in.append(buffer_, static_cast<std::size_t>(got));
    slot.progress = Clock::now();
    // What a vanishing client receives is thrown away unchecked.
    if (slot.vanishing) continue;
    if (slot.pending.empty()) {
      if (slot.awaitingEnd) return fail(index, afterClosingAnswer, bytesAfterClosingAnswer);
      return fail(index, "idle connection", "bytes nobody asked for");
    }
    answers(index);
    // The answer just taken may have ended the connection; touching the slot further would act on
    // its successor.
    if (slot.generation != generation) return;
    if (slot.slow()) {
      // One read, then no more until the timer fires, so that the receive buffer fills and the
      // server has to wait.
      slot.paused = true;
      interest(index);
      later(index, slowPause(random_));
      return;
    }
    // A short read means the socket was most likely drained, so a further recv() is spared.
    if (static_cast<std::size_t>(got) < limit) return;
  }
}

// ---- answers

// The server ended the stream (or reset it).
void Worker::ended(int index, const char* error) {
  Slot& slot = slots_[index];
  if (slot.vanishing) return finish(index);
  // The end of the stream may complete or break the answer being read; the reader decides which.
  if (!slot.pending.empty()) return act(index, slot.reader.atEnd(slot.in, slot.pending.front(), error));
  // The close that a closing answer promised: the regular end of a connection.
  if (slot.awaitingEnd && !error) return finish(index);
  if (slot.awaitingEnd) return fail(index, afterClosingAnswer, std::string("reset instead of a close: ") + error);
  return fail(index, "idle connection",
              std::string("the server ended a keep-alive connection") + (error ? std::string(": ") + error : ""));
}

// Takes every complete answer out of the input.
void Worker::answers(int index) {
  Slot& slot = slots_[index];
  std::uint64_t generation = slot.generation;
  // act() can replace the connection or queue new requests, so both conditions are tested afresh
  // after each answer.
  while (!slot.pending.empty() && slot.generation == generation) {
    Reading reading = slot.reader.take(slot.in, slot.pending.front(), fixture_);
    if (reading.kind == Reading::More) return;
    act(index, reading);
  }
}

void Worker::act(int index, const Reading& reading) {
  Slot& slot = slots_[index];
  switch (reading.kind) {
    case Reading::More: return;
    case Reading::Wrong: return fail(index, slot.pending.front().kind, reading.why);
    case Reading::Whole: return answered(index, reading.used);
    case Reading::Enough:
      // The client has read as much as it wanted and leaves in the middle of the answer, with a
      // reset if its turn asked for one.
      ++checked_[slot.pending.front().kind];
      return finish(index, slot.rst);
  }
}

// One whole answer of `used` bytes, as expected.
void Worker::answered(int index, std::size_t used) {
  Slot& slot = slots_[index];
  Expect& expect = slot.pending.front();
  ++checked_[expect.kind];
  // Copied out, because pop_front() destroys the object that expect refers to.
  bool closes = expect.closes;
  slot.pending.pop_front();
  // Only this answer is removed; with pipelining the next one may already follow it in the buffer.
  slot.in.erase(0, used);
  slot.reader.next();
  if (closes) {
    if (!slot.pending.empty()) {
      slot.awaitingEnd = true;
      return fail(index, slot.pending.front().kind, "request after a closing one was answered or dropped oddly");
    }
    // The slot stays open until ended() sees the server close; bytes arriving before that are a
    // failure.
    slot.awaitingEnd = true;
    if (!slot.in.empty()) return fail(index, afterClosingAnswer, bytesAfterClosingAnswer);
    return;
  }
  // A pipelined batch is answered in full before the client's next turn.
  if (slot.pending.empty()) next(index);
}

// ---- bounds

void Worker::scanForStalls(Clock::time_point now) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    // Connecting, sending, receiving and timers all renew progress, so only a connection where
    // nothing moves gets this old.
    if (slot.fd < 0 || now - slot.progress < std::chrono::seconds(options_.stallSeconds)) continue;
    const char* kind =
        slot.pending.empty() ? (slot.awaitingEnd ? afterClosingAnswer : "connect") : slot.pending.front().kind;
    std::string why = "no progress for " + std::to_string(options_.stallSeconds) + " s";
    if (!slot.pending.empty())
      why += " (" + std::to_string(slot.pending.size()) +
             " answers outstanding; the first of their requests begins at byte " +
             std::to_string(slot.pending.front().offset) + " of " + std::to_string(slot.streamBytes) + " sent)";
    // Comes last, since the message is built from slot state that fail() wipes by restarting the
    // slot.
    fail(static_cast<int>(i), kind, why);
  }
}

// Closes directly and not through finish(), which could start new connections after the deadline.
// Each open connection is reported as a problem, so a round that runs out of time fails the whole
// run.
void Worker::abandonAll(const char* why) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.fd < 0) continue;
    tally_.problem(slot.pending.empty() ? "unfinished" : slot.pending.front().kind, why, "");
    ::close(slot.fd);
    slot.fd = -1;
    --active_;
  }
}

}  // namespace soak
