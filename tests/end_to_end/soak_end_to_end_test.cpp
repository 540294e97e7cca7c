/*
 * Plays a table of exchanges against one live server, some answered in full, some refused, some
 * abandoned by the client, and checks that the process ends with as many open descriptors as it
 * began with. Each exchange is a function that opens its own client and returns whether the
 * outcome was the expected one. The table runs once in sequence to settle the baseline count, then
 * four threads walk it by turn number and share it read-only. Failures are tallied per exchange in
 * atomic counters and reported from the main thread after the joins. The descriptor comparison
 * comes after that, since a client still open would distort it.
 */
#include "server/routing/route_table.hpp"

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/end_to_end/site_end_to_end.hpp"

namespace site::testing {
namespace {

// Must divide evenly by soakThreads: each thread takes 2000 / 4 = 500 turns, and a remainder would
// be dropped.
constexpr int soakRequests = 2000;
constexpr int soakThreads = 4;

class SoakOverTheWire : public SiteTest {
 protected:
  void SetUp() override {
    // put() stamps the fixed modification time, which the "not modified" exchange relies on when
    // it sends fixedDate.
    put("page.css", page_);
    put("big.png", big_);
    for (int i = 0; i < 80; ++i) {
      std::string name = "many/entry-";
      name.append(std::to_string(1000 + i)).append(".css");
      put(name, "x");
    }
    // The index file makes /docs/ answer 200 with a page, while /docs without the slash is
    // redirected.
    put("docs/index.html", "<p>docs</p>");
  }

  // Const, because the exchanges compare bodies against these strings from several threads without
  // a lock.
  const std::string page_ = noiseBytes(1000, 3);
  const std::string big_ = noiseBytes(4 * 1024 * 1024, 5);
};

struct Kind {
  const char* name;
  // Runs one exchange; false when the answer was not the one expected.
  std::function<bool(std::uint16_t port)> run;
  // Counts rounds through the table, not single turns: with 20, the exchange runs in rounds 0, 20,
  // 40 and so on.
  int every = 1;  // taken only on every n-th of its turns, for the slow ones
};

std::string manyRanges() {
  std::string value = "bytes=";
  // Forty ranges of 1000 bytes each, from 0-999 up to 3900000-3900999, so all of them lie within
  // the 4194304 bytes of big.png.
  for (int i = 0; i < 40; ++i) value += std::to_string(i * 100000) + "-" + std::to_string(i * 100000 + 999) + ",";
  // Drops the comma left after the last range.
  value.pop_back();
  return value;
}

TEST_F(SoakOverTheWire, MixedTrafficLeavesNoDescriptorBehind) {
  // Requires the complete flag as well as the status, so an answer cut short counts as a failure.
  // A HEAD request must pass bodyless, as its answer may announce a length that no body follows.
  auto status = [](std::uint16_t port, const std::string& request, int expected, bool bodyless = false) {
    TestClient client(port);
    if (!client.send(request)) return false;
    auto response = client.readResponse(bodyless);
    return response && response->status == expected && response->complete;
  };
  const std::string ranges = manyRanges();
  // The functions capture the locals and the fixture by reference, so every thread that runs them
  // has to be joined before this test body returns.
  const std::vector<Kind> kinds = {
      {"file, then HEAD on the same connection",
       [&](std::uint16_t port) {
         TestClient client(port);
         if (!client.send(get("/page.css"))) return false;
         auto first = client.readResponse();
         if (!client.send("HEAD /page.css HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
         auto second = client.readResponse(true);
         // 1000 is the size of page_: HEAD must announce the length that GET delivered, over the
         // same connection.
         return first && first->body == page_ && second && second->field("Content-Length") == "1000";
       }},
      {"large file",
       [&](std::uint16_t port) {
         TestClient client(port);
         if (!client.send(get("/big.png"))) return false;
         auto response = client.readResponse(false, 30s);
         return response && response->body == big_;
       }},
      {"one range", [&](std::uint16_t port) { return status(port, get("/big.png", "Range: bytes=5-9000\r\n"), 206); }},
      {"multipart", [&](std::uint16_t port) { return status(port, get("/big.png", "Range: " + ranges + "\r\n"), 206); }},
      {"unsatisfiable range", [&](std::uint16_t port) { return status(port, get("/page.css", "Range: bytes=9999-\r\n"), 416); }},
      {"chunked listing", [&](std::uint16_t port) { return status(port, get("/many/"), 200); }},
      {"close-delimited listing",
       [&](std::uint16_t port) {
         TestClient client(port);
         if (!client.send("GET /many/ HTTP/1.0\r\n\r\n")) return false;
         // With HTTP/1.0 the end of the listing is marked by the close, so the closing tag is what
         // shows that nothing was cut off.
         std::string answer = client.readUntilClose();
         return answer.starts_with("HTTP/1.0 200 OK") && answer.ends_with("</pre>\n");
       }},
      {"index page", [&](std::uint16_t port) { return status(port, get("/docs/"), 200); }},
      {"redirect", [&](std::uint16_t port) { return status(port, get("/docs"), 301); }},
      {"canonical redirect", [&](std::uint16_t port) { return status(port, get("/a/../..//docs/"), 301); }},
      {"missing", [&](std::uint16_t port) { return status(port, get("/nothing/here"), 404); }},
      {"NUL byte", [&](std::uint16_t port) { return status(port, get("/page%00"), 500); }},
      {"not modified",
       [&](std::uint16_t port) {
         return status(port, get("/page.css", "If-Modified-Since: " + std::string(fixedDate) + "\r\n"), 304);
       }},
      {"HEAD of a large listing",
       [&](std::uint16_t port) { return status(port, "HEAD /many/ HTTP/1.1\r\nHost: t\r\n\r\n", 200, true); }},
      {"body read and dropped",
       [&](std::uint16_t port) {
         return status(port, "POST /page.css HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
                       200);
       }},
      {"bad head",
       [&](std::uint16_t port) {
         TestClient client(port);
         return client.send(get("/%zz")) && client.readUntilClose() == plainBadRequest() && client.closedByPeer();
       }},
      {"unsupported version", [&](std::uint16_t port) { return status(port, "GET / HTTP/3.0\r\nHost: t\r\n\r\n", 505); }},
      {"gone after the head of a large file",
       [&](std::uint16_t port) {
         TestClient client(port);
         if (!client.send(get("/big.png"))) return false;
         // Reading as bodyless returns after the head, and the client then goes out of scope with
         // most of the 4 MiB still unread.
         auto response = client.readResponse(true);
         return response && response->status == 200;
       }},
      {"gone after the head of a multipart answer",
       [&](std::uint16_t port) {
         TestClient client(port);
         if (!client.send(get("/big.png", "Range: " + ranges + "\r\n"))) return false;
         auto response = client.readResponse(true);
         return response && response->status == 206;
       }},
      {"gone before any answer",
       [&](std::uint16_t port) {
         TestClient client(port);
         return client.send(get("/big.png") + get("/many/") + get("/page.css"));
       }},
      {"gone in the middle of a head",
       [&](std::uint16_t port) {
         TestClient client(port);
         return client.send("GET /page.css HTTP/1.1\r\nHo");
       }},
      {"connected and silent", [&](std::uint16_t port) { return TestClient(port).fd() >= 0; }},
      // The server stops reading these requests part way, so they are sent
      // from a thread while the answer is read.
      {"head too large",
       [&](std::uint16_t port) {
         TestClient client(port);
         std::thread sender([&] {
           client.send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2 * 1024 * 1024, 'a') + "\r\n\r\n");
         });
         bool refused = client.readUntilClose(10s).starts_with("HTTP/1.1 431 ");
         // Joined only after reading, and on every path, because destroying a joinable std::thread
         // ends the process.
         sender.join();
         return refused;
       },
       20},
      {"body beyond the drop limit",
       [&](std::uint16_t port) {
         TestClient client(port);
         std::thread sender([&] {
           client.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'b'));
         });
         auto response = client.readResponse(false, 10s);
         // Asked after the response has been read: the answer must both announce the close and be
         // followed by it.
         bool closes = client.closedByPeer();
         sender.join();
         return response && response->status == 200 && response->field("Connection") == "close" && closes;
       },
       20},
  };

  auto runAll = [&](int from, int count, std::vector<std::atomic<int>>& failures) {
    for (int turn = from; turn < from + count; ++turn) {
      const Kind& kind = kinds[static_cast<std::size_t>(turn) % kinds.size()];
      // Division comes first, giving the round. With 24 kinds, turn 1942 is round 80 of kind 22,
      // and 80 % 20 is 0, so that slow exchange runs; over 2000 turns it runs five times.
      if (turn / static_cast<int>(kinds.size()) % kind.every != 0) continue;
      if (!kind.run(server_.port())) ++failures[static_cast<std::size_t>(turn) % kinds.size()];
    }
  };

  // Every kind once first, so that whatever is opened once for good (the
  // type database, the random source) is open before counting.
  std::vector<std::atomic<int>> warmUpFailures(kinds.size());
  // Passing i as the turn keeps all of these in round 0, so the slow exchanges run here too.
  for (std::size_t i = 0; i < kinds.size(); ++i) runAll(static_cast<int>(i), 1, warmUpFailures);
  int before = descriptorCountOnceConnectionsClosed();

  std::vector<std::atomic<int>> failures(kinds.size());
  std::vector<std::thread> threads;
  // The slices are consecutive: 0 to 499, 500 to 999 and so on. As 500 is no multiple of 24, the
  // threads start at kinds 0, 20, 16 and 12 and so mix different traffic. std::ref is needed
  // because std::thread copies its arguments and a vector of atomics cannot be copied.
  for (int t = 0; t < soakThreads; ++t)
    threads.emplace_back(runAll, t * (soakRequests / soakThreads), soakRequests / soakThreads, std::ref(failures));
  for (std::thread& thread : threads) thread.join();

  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(warmUpFailures[i], 0) << kinds[i].name;
    EXPECT_EQ(failures[i], 0) << kinds[i].name;
  }
  // Equality is meant in both directions: a lower count than the baseline fails as well.
  EXPECT_EQ(settledDescriptorCount(before), before);
  // Comes after the count because it opens a connection of its own; it shows that the server still
  // answers.
  EXPECT_TRUE(status(server_.port(), get("/page.css"), 200));
}

}  // namespace
}  // namespace site::testing
