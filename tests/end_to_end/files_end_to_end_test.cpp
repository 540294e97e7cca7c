/*
 * Requests files over real connections and compares the answers, down to single bytes, with text
 * assembled here from the known file contents. A fixture writes the files before each test; small
 * helpers then build the expected head, Range value and multipart body, so a request and its
 * expected answer can come from one list of spans. The current date is masked before comparing,
 * because it is the part of a head that cannot be known beforehand. The later tests change a file
 * while a stalled reader holds its answer up, and use a sparse file past 4 GiB and a date past
 * 2038 to reach the limits of 32-bit numbers.
 */
#include "server/static/content_delivery.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/end_to_end/site_end_to_end.hpp"
#include "tests/support/slow_reader.hpp"

namespace site::testing {
namespace {

// The expected heads and range cases below spell this out as 1000 and 999, so a new value must be
// carried into them too.
constexpr std::size_t pageSize = 1000;
// Appears as 8388608 in the expected head of the large file. It is a power of two, which the
// one-byte range test relies on for distinct offsets.
constexpr std::size_t bigSize = 8 * 1024 * 1024;

std::string pageText() {
  std::string text;
  for (std::size_t line = 0; text.size() < pageSize; ++line) text += "line " + std::to_string(line) + ": body {}\n";
  text.resize(pageSize);
  return text;
}

// Each entry in `fields` must end with its own CRLF, and the block must hold only what comes
// before Last-Modified, as the comparison is sensitive to order. Answers with a field after Date
// are written out by hand instead.
std::string head(std::string_view status, std::string_view fields) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(fields) + "Last-Modified: " +
         std::string(fixedDate) + "\r\nDate: <date>\r\n\r\n";
}

// Start and length, whereas HTTP writes the first and last byte: {10, 10} becomes 10-19. The
// length must be at least 1, since the last byte is computed as start + length - 1 in unsigned
// arithmetic.
struct Span {
  std::size_t start;
  std::size_t length;
};

// Spans are written in the order given, neither sorted nor merged, so overlapping ones repeat
// their bytes. The result's size is also the Content-Length that the tests expect.
std::string multipartBody(const std::vector<Span>& spans, const std::string& content, std::string_view type,
                          std::string_view boundary) {
  std::string body;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // The line break before a delimiter belongs to the delimiter, not to the part's bytes, and the
    // first delimiter has nothing before it to end.
    body += i == 0 ? "--" : "\r\n--";
    body += boundary;
    body += "\r\nContent-Range: bytes " + std::to_string(spans[i].start) + "-" +
            std::to_string(spans[i].start + spans[i].length - 1) + "/" + std::to_string(content.size()) +
            "\r\nContent-Type: " + std::string(type) + "\r\n\r\n";
    body.append(content, spans[i].start, spans[i].length);
  }
  return body + "\r\n--" + std::string(boundary) + "--\r\n";
}

// Turns {{0, 1}, {999, 1}} into "bytes=0-0,999-999".
std::string rangeValue(const std::vector<Span>& spans) {
  std::string value = "bytes=";
  for (const Span& span : spans)
    value += std::to_string(span.start) + "-" + std::to_string(span.start + span.length - 1) + ",";
  // Drops the comma after the last span. The list must not be empty, or this would take the equals
  // sign instead.
  value.pop_back();
  return value;
}

// The boundary of a multipart answer, checked for its form.
std::string boundaryOf(const RawResponse& response) {
  constexpr std::string_view prefix = "multipart/byteranges; boundary=";
  std::string type = response.field("Content-Type").value_or("");
  // A wrong type is reported without ending the test. The empty boundary returned then makes the
  // caller's body comparison differ as well.
  if (type.compare(0, prefix.size(), prefix) != 0) {
    ADD_FAILURE() << "not a multipart answer: " << type;
    return {};
  }
  std::string boundary = type.substr(prefix.size());
  // The boundary differs between answers, so only its form is checked: 60 lowercase hexadecimal
  // digits. Its fixed length is what lets a test state a multipart size as a plain number.
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
  return boundary;
}

// GoogleTest builds a new fixture for each test, so a test may change or add files without
// affecting the next one. The members are initialized before SetUp runs, which is why it can write
// them to disk.
class FilesOverTheWire : public SiteTest {
 protected:
  void SetUp() override {
    put("page.css", page_);
    put("big.png", big_);
    put("empty.css", "");
  }

  const std::string page_ = pageText();
  const std::string big_ = noiseBytes(bigSize, 7);
  const std::string pageHead_ = head("200 OK",
                                     "Accept-Ranges: bytes\r\nContent-Length: 1000\r\nContent-Type: text/css; "
                                     "charset=utf-8\r\n");
  const std::string bigHead_ =
      head("200 OK", "Accept-Ranges: bytes\r\nContent-Length: 8388608\r\nContent-Type: image/png\r\n");
};

// `bodyless` tells the client not to wait for a body. It is needed for HEAD, where Content-Length
// still announces the size a GET would have sent, and for 304.
struct ExchangeCase {
  const char* name;
  std::string request;
  std::string expected;  // Date masked
  bool bodyless = false;
};

TEST_F(FilesOverTheWire, AnswersWithTheExactBytes) {
  // Used where head() does not fit: the 412 answers carry Content-Length after Date, and the 416
  // answers are built by plainError.
  const std::string lastModified = "Last-Modified: " + std::string(fixedDate) + "\r\n";
  const std::string rangeHead = "Accept-Ranges: bytes\r\nContent-Length: 10\r\nContent-Range: bytes 10-19/1000\r\n"
                                "Content-Type: text/css; charset=utf-8\r\n";
  // Some outcomes are easy to misjudge. A suffix of 2000 on 1000 bytes is clamped to 0-999 but
  // stays a 206; two full ranges add up to 2000 bytes, more than the file, so the whole file is
  // sent with 200. An empty file also answers a range with 200, not 416. If-None-Match with a star
  // gives 304 to GET but 412 to POST, and a matching If-Match makes the old If-Unmodified-Since
  // date irrelevant.
  const ExchangeCase cases[] = {
      {"whole file", get("/page.css"), pageHead_ + page_},
      {"HEAD of the file", "HEAD /page.css HTTP/1.1\r\nHost: t\r\n\r\n", pageHead_, true},
      {"empty file", get("/empty.css"),
       head("200 OK", "Accept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: text/css; charset=utf-8\r\n")},
      {"not modified since its own date", get("/page.css", "If-Modified-Since: " + std::string(fixedDate) + "\r\n"),
       head("304 Not Modified", ""), true},
      {"modified since a second before",
       get("/page.css", "If-Modified-Since: Thu, 02 Jan 2020 03:04:04 GMT\r\n"), pageHead_ + page_},
      {"If-None-Match star", get("/page.css", "If-None-Match: *\r\n"), head("304 Not Modified", ""), true},
      {"If-None-Match star with POST", "POST /page.css HTTP/1.1\r\nHost: t\r\nIf-None-Match: *\r\n\r\n",
       "HTTP/1.1 412 Precondition Failed\r\n" + lastModified + "Date: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"If-Match with a tag", get("/page.css", "If-Match: \"v1\"\r\n"),
       "HTTP/1.1 412 Precondition Failed\r\n" + lastModified + "Date: <date>\r\nContent-Length: 0\r\n\r\n"},
      {"If-Match star", get("/page.css", "If-Match: *\r\nIf-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"),
       pageHead_ + page_},
      {"one range", get("/page.css", "Range: bytes=10-19\r\n"),
       head("206 Partial Content", rangeHead) + page_.substr(10, 10)},
      {"HEAD of one range", "HEAD /page.css HTTP/1.1\r\nHost: t\r\nRange: bytes=10-19\r\n\r\n",
       head("206 Partial Content", rangeHead), true},
      {"suffix longer than the file",
       get("/page.css", "Range: bytes=-2000\r\n"),
       head("206 Partial Content",
            "Accept-Ranges: bytes\r\nContent-Length: 1000\r\nContent-Range: bytes 0-999/1000\r\nContent-Type: "
            "text/css; charset=utf-8\r\n") +
           page_},
      {"If-Range with the date", get("/page.css", "Range: bytes=10-19\r\nIf-Range: " + std::string(fixedDate) + "\r\n"),
       head("206 Partial Content", rangeHead) + page_.substr(10, 10)},
      {"If-Range with a tag", get("/page.css", "Range: bytes=10-19\r\nIf-Range: \"v1\"\r\n"), pageHead_ + page_},
      {"ranges adding up to more than the file", get("/page.css", "Range: bytes=0-999,0-999\r\n"), pageHead_ + page_},
      {"reversed range", get("/page.css", "Range: bytes=10-5\r\n"),
       plainError(416, "Requested Range Not Satisfiable", "invalid range", "", lastModified)},
      {"another unit", get("/page.css", "Range: items=0-5\r\n"),
       plainError(416, "Requested Range Not Satisfiable", "invalid range", "", lastModified)},
      {"no range overlaps", get("/page.css", "Range: bytes=1000-\r\n"),
       plainError(416, "Requested Range Not Satisfiable", "invalid range: failed to overlap",
                  "Content-Range: bytes */1000\r\n", lastModified)},
      {"no range overlaps an empty file", get("/empty.css", "Range: bytes=0-\r\n"),
       head("200 OK", "Accept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: text/css; charset=utf-8\r\n")},
  };
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundTrip(c.request, c.bodyless), c.expected);
  }
}

TEST_F(FilesOverTheWire, LargeFileArrivesIntact) {
  TestClient client(server_.port());
  ASSERT_TRUE(client.send(get("/big.png")));
  auto response = client.readResponse(false, 30s);
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->complete);
  // Compares the raw stream, so a wrong head, a missing byte or a byte too many all fail.
  expectSameBytes(maskDate(response->raw), bigHead_ + big_);
}

TEST_F(FilesOverTheWire, TwoRangesMakeAMultipartBody) {
  // What the request's two ranges resolve to in a file of 1000 bytes: 0-0 is the first byte, and
  // the suffix -1 is byte 999.
  const std::vector<Span> spans = {{0, 1}, {999, 1}};
  TestClient client(server_.port());
  ASSERT_TRUE(client.send(get("/page.css", "Range: bytes=0-0,-1\r\n")));
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  std::string boundary = boundaryOf(*response);
  std::string body = multipartBody(spans, page_, "text/css; charset=utf-8", boundary);
  // Ties the helper to a number worked out by hand: 137 bytes for the first part, 143 for the
  // second, whose range is four digits longer and which starts with a line break, and 68 for the
  // closing delimiter.
  EXPECT_EQ(body.size(), 348u);
  EXPECT_EQ(maskDate(response->head),
            head("206 Partial Content", "Accept-Ranges: bytes\r\nContent-Length: 348\r\nContent-Type: "
                                        "multipart/byteranges; boundary=" +
                                            boundary + "\r\n"));
  EXPECT_EQ(response->body, body);
}

TEST_F(FilesOverTheWire, ThousandsOfRangesDeclareTheirExactLength) {
  // Scattered, unsorted and partly overlapping, adding up to less than the file.
  std::vector<Span> spans;
  // Starts stay below bigSize - 5000 and lengths at or below 4000, so no span runs past the end.
  // Together they hold at most 4.8 million bytes, under the file's 8,388,608; a larger sum would
  // turn the answer into a plain 200.
  for (std::size_t i = 0; i < 1200; ++i)
    spans.push_back({(i * 7919 * 1021) % (bigSize - 5000), 1 + (i * 37) % 4000});
  // A last part that ends exactly on the file's final byte.
  spans.push_back({bigSize - 1, 1});
  TestClient client(server_.port());
  ASSERT_TRUE(client.send(get("/big.png", "Range: " + rangeValue(spans) + "\r\n")));
  auto response = client.readResponse(false, 30s);
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 206);
  std::string body = multipartBody(spans, big_, "image/png", boundaryOf(*response));
  EXPECT_EQ(response->field("Content-Length"), std::to_string(body.size()));
  EXPECT_TRUE(response->complete);
  expectSameBytes(response->body, body);

  // The same answer to HEAD declares the same length and sends nothing.
  ASSERT_TRUE(client.send("HEAD /big.png HTTP/1.1\r\nHost: t\r\nRange: " + rangeValue(spans) + "\r\n\r\n"));
  // Reads the head alone, though it declares the full multipart length. Had the server sent body
  // bytes as well, they would come before the answer to the next request on this connection and
  // spoil the comparison below.
  auto headOnly = client.readResponse(true);
  ASSERT_TRUE(headOnly);
  EXPECT_EQ(headOnly->field("Content-Length"), std::to_string(body.size()));
  ASSERT_TRUE(client.send(get("/page.css")));
  auto next = client.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(maskDate(next->raw), pageHead_ + page_);
}

TEST_F(FilesOverTheWire, PartHeadersLargerThanTheirBytesStillAddUp) {
  // Tens of thousands of one-byte parts in a head close to the allowance.
  std::vector<Span> spans;
  // The multiplier is odd and bigSize is a power of two, so all 50000 offsets differ. For i = 10
  // the part is byte 1047290: its delimiter and headers take 139 bytes to carry a single one, so
  // an error in counting headers shows up in the total.
  for (std::size_t i = 0; i < 50000; ++i) spans.push_back({(i * 104729) % bigSize, 1});
  std::string range = rangeValue(spans);
  // Guards the premise of the test. A span takes up to 16 characters, as in "1047290-1047290,",
  // which bounds the value at about 800,000.
  ASSERT_GT(range.size(), 700000u);
  TestClient client(server_.port());
  ASSERT_TRUE(client.send(get("/big.png", "Range: " + range + "\r\n")));
  auto response = client.readResponse(false, 60s);
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 206);
  std::string body = multipartBody(spans, big_, "image/png", boundaryOf(*response));
  EXPECT_EQ(response->field("Content-Length"), std::to_string(body.size()));
  EXPECT_TRUE(response->complete);
  expectSameBytes(response->body, body);
}

TEST_F(FilesOverTheWire, KeepAliveCarriesRequestsInTurnAndPipelined) {
  // Mixes answers with and without a body, errors, a redirect and HTTP/1.0 on one connection. Each
  // answer must end exactly where it declares, since a byte too many or too few would shift all
  // that follow.
  const ExchangeCase sequence[] = {
      {"file", get("/page.css"), pageHead_ + page_},
      {"HEAD", "HEAD /page.css HTTP/1.1\r\nHost: t\r\n\r\n", pageHead_, true},
      {"range", get("/page.css", "Range: bytes=990-\r\n"),
       head("206 Partial Content",
            "Accept-Ranges: bytes\r\nContent-Length: 10\r\nContent-Range: bytes 990-999/1000\r\nContent-Type: "
            "text/css; charset=utf-8\r\n") +
           page_.substr(990)},
      {"missing", get("/missing.css"), notFound()},
      {"redirect", get("//page.css"), redirectTo("/page.css")},
      {"not modified", get("/page.css", "If-Modified-Since: " + std::string(fixedDate) + "\r\n"),
       head("304 Not Modified", ""), true},
      {"large file", get("/big.png"), bigHead_ + big_},
      {"HTTP/1.0 keep-alive", "GET /page.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 1000\r\nContent-Type: text/css; "
       "charset=utf-8\r\nLast-Modified: " +
           std::string(fixedDate) + "\r\nDate: <date>\r\nConnection: keep-alive\r\n\r\n" + page_},
      {"file again", get("/page.css"), pageHead_ + page_},
  };
  // The same sequence runs twice with the same expected bytes: sending every request before
  // reading any answer must change neither the order nor the content.
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined in one write" : "one after another");
    TestClient client(server_.port());
    if (pipelined) {
      std::string all;
      for (const ExchangeCase& c : sequence) all += c.request;
      ASSERT_TRUE(client.send(all));
    }
    for (const ExchangeCase& c : sequence) {
      SCOPED_TRACE(c.name);
      if (!pipelined) {
        ASSERT_TRUE(client.send(c.request));
      }
      auto response = client.readResponse(c.bodyless, 30s);
      ASSERT_TRUE(response);
      expectSameBytes(maskDate(response->raw), c.expected);
    }
    // Ends the connection on request. Only after this answer may the server close, so an earlier
    // close fails one of the reads above.
    ASSERT_TRUE(client.send("GET /page.css HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    auto last = client.readResponse();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->field("Connection"), "close");
    EXPECT_EQ(last->body, page_);
    EXPECT_TRUE(client.closedByPeer());
  }
}

TEST_F(FilesOverTheWire, AFileThatShrinksMidResponseEndsItShortAndClosesTheConnection) {
  constexpr std::size_t shrinkSize = 32 * 1024 * 1024;
  // The cut falls exactly at the end of the first multipart range (0-1048575), so that part keeps
  // all its bytes while the second part loses all of its own.
  constexpr std::size_t cutSize = 1024 * 1024;
  const std::string content = noiseBytes(shrinkSize, 11);
  // `fields` and `spans` describe the same ranges and must change together: 16777216-33554431 is
  // the second half of the file, 16777216 bytes long.
  struct Case {
    const char* name;
    std::string fields;
    std::vector<Span> spans;  // empty for the whole file
  } cases[] = {
      {"whole file", "", {}},
      {"multipart", "Range: bytes=0-1048575,16777216-33554431\r\n", {{0, 1048576}, {16777216, 16777216}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the file anew for each case, because the previous one left it cut to 1 MiB.
    std::filesystem::path path = put("shrinking.png", content);
    SlowReader reader(server_.port());
    // The second request would be answered only on a reused connection.
    ASSERT_TRUE(reader.send(get("/shrinking.png", c.fields) + get("/page.css")));
    // Waiting for the head means the server has already declared the full length when the file is
    // cut. The reader then stops taking bytes, which holds the rest of the body back.
    ASSERT_TRUE(reader.readUntil("\r\n\r\n", 5s));
    std::size_t headEnd = reader.received.find("\r\n\r\n") + 4;
    // The slow reader yields raw bytes, so a response is filled in by hand, with just the head, to
    // look up its fields.
    RawResponse parsed;
    parsed.head = reader.received.substr(0, headEnd);
    std::string expectedBody =
        c.spans.empty() ? content : multipartBody(c.spans, content, "image/png", boundaryOf(parsed));
    EXPECT_EQ(parsed.field("Content-Length"), std::to_string(expectedBody.size()));

    // While this response is stalled the server answers others.
    EXPECT_EQ(roundTrip(get("/page.css")), pageHead_ + page_);

    std::filesystem::resize_file(path, cutSize);
    EXPECT_TRUE(reader.readUntil("", 30s));
    // The declared length can no longer be reached. Closing is how the client learns that the body
    // is short; on a connection left open it would take the next answer for file content.
    EXPECT_TRUE(reader.closed);
    std::string body = reader.received.substr(headEnd);
    EXPECT_LT(body.size(), expectedBody.size());
    // What was queued from the file before the cut may be read by the kernel
    // only afterwards: file bytes past the new end can arrive as zeros. Any
    // other byte, such as the head of an answer to the second request, fails.
    std::size_t intact = std::min(body.size(), cutSize);
    // The first MiB of the expected body must match in both cases. For multipart it consists of
    // the first part's headers and bytes from the start of the file, all below the cut.
    expectSameBytes(body.substr(0, intact), expectedBody.substr(0, intact));
    std::size_t strays = 0;
    for (std::size_t at = intact; at < body.size(); ++at)
      if (body[at] != expectedBody[at] && body[at] != '\0') ++strays;
    EXPECT_EQ(strays, 0u);
  }
  // The server and its other files must be unaffected by the two broken answers.
  EXPECT_EQ(roundTrip(get("/page.css")), pageHead_ + page_);
}

TEST_F(FilesOverTheWire, AFileThatGrowsMidResponseIsCutAtItsSizeAndTheConnectionReused) {
  // The size, 16777216, is repeated as Content-Length in the expected head below.
  const std::string content = noiseBytes(16 * 1024 * 1024, 13);
  std::filesystem::path path = put("growing.png", content);
  SlowReader reader(server_.port());
  ASSERT_TRUE(reader.send(get("/growing.png") + get("/page.css")));
  // The head must have arrived before the file grows; otherwise the server might declare the new
  // size and the new modification time.
  ASSERT_TRUE(reader.readUntil("\r\n\r\n", 5s));
  {
    // Append mode leaves the existing bytes alone. If the server read on to the new end of the
    // file, the added letters would arrive where the second answer's head belongs.
    std::FILE* file = std::fopen(path.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::string more(1024 * 1024, 'G');
    std::fwrite(more.data(), 1, more.size(), file);
    std::fclose(file);
  }
  std::string expected = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 16777216\r\nContent-Type: "
                         "image/png\r\nLast-Modified: " +
                         std::string(fixedDate) + "\r\nDate: <date>\r\n\r\n" + content + pageHead_ + page_;
  // Both answers arrive: the first one stopped at the size it declared.
  ASSERT_TRUE(reader.readUntil(page_.substr(page_.size() - 20), 30s));
  // One comparison covers both answers, so stray bytes between them would fail too.
  expectSameBytes(maskDate(reader.received), expected);
}

// A sparse file beyond 4 GiB: zeros but for a few marks, one at each place
// where 32-bit offsets would wrap (2 GiB, 4 GiB) and one at the end.
class HugeFile : public SiteTest {
 protected:
  // 4294967296 + 100000 = 4295067296, the Content-Length expected below.
  static constexpr std::int64_t size = (std::int64_t{1} << 32) + 100000;
  struct Mark {
    std::int64_t at;
    std::string_view bytes;
  };
  // The middle marks straddle their limits: "two" lies just below 2 GiB and "-GiB" starts exactly
  // on it, and "four" does the same at 4 GiB. An offset that wraps would therefore return zeros or
  // another mark's text.
  static constexpr Mark marks[] = {{0, "first"},
                                   {(std::int64_t{1} << 31) - 3, "two-GiB"},
                                   {(std::int64_t{1} << 32) - 4, "four-GiB"},
                                   {size - 3, "end"}};

  void SetUp() override {
    std::filesystem::path path = root() / "huge.bin";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data. The gaps read as zeros and take no disk space where
    // the file system supports holes.
    ASSERT_EQ(::ftruncate(fd, size), 0) << std::strerror(errno);
    for (const Mark& mark : marks)
      ASSERT_EQ(::pwrite(fd, mark.bytes.data(), mark.bytes.size(), mark.at), static_cast<ssize_t>(mark.bytes.size()));
    ::close(fd);
    // Must come after the writes, since each of them updates the modification time.
    setModTime(path, fixedTime);
  }

  // The file's bytes from `at` on, `count` of them.
  static std::string expected(std::int64_t at, std::size_t count) {
    // Builds only the requested window, so the whole file is never held in memory. It starts as
    // zeros, and the overlap with each mark is copied over them.
    std::string bytes(count, '\0');
    for (const Mark& mark : marks) {
      std::int64_t from = std::max(at, mark.at);
      std::int64_t to = std::min<std::int64_t>(at + static_cast<std::int64_t>(count),
                                               mark.at + static_cast<std::int64_t>(mark.bytes.size()));
      // For at = 4294967290 and count = 16, the mark at 4294967292 fills positions 2 to 9. Where a
      // mark lies outside the window, `from` is not below `to` and nothing is copied.
      for (std::int64_t i = from; i < to; ++i) bytes[static_cast<std::size_t>(i - at)] = mark.bytes[static_cast<std::size_t>(i - mark.at)];
    }
    return bytes;
  }
};

TEST_F(HugeFile, IsServedWhole) {
  TestClient client(server_.port());
  ASSERT_TRUE(client.send(get("/huge.bin")));
  // Far more than fits in memory on a 32-bit machine: the body is checked as
  // it arrives. A receive that waits a minute fails instead of hanging.
  timeval patience{60, 0};
  ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string buffer(1 << 20, '\0');
  // The view points into the shared buffer and holds only until the next call. It is empty on a
  // close, an error or a timeout alike, and the callers treat each of these as a failure.
  auto receive = [&] {
    ssize_t got = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
    return std::string_view(buffer.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  };
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    std::string_view got = receive();
    ASSERT_FALSE(got.empty()) << "in the head: " << escapeBytes(head);
    head.append(got);
  }
  // The receive that completes the head may already hold the first body bytes. They are copied out
  // before the head is trimmed, and checked first so that the offsets stay right.
  const std::string early = head.substr(head.find("\r\n\r\n") + 4);
  head.resize(head.size() - early.size());
  std::int64_t received = 0;
  std::int64_t firstMismatch = -1;
  // The expected bytes depend on `received`, so the comparison must come before the count moves
  // on. The offset kept is the start of the first wrong chunk, not of the exact byte; later chunks
  // are counted but no longer compared.
  auto check = [&](std::string_view chunk) {
    if (firstMismatch < 0 && chunk != expected(received, chunk.size())) firstMismatch = received;
    received += static_cast<std::int64_t>(chunk.size());
  };
  check(early);
  while (received < size) {
    std::string_view got = receive();
    ASSERT_FALSE(got.empty()) << "after " << received << " body bytes";
    check(got);
  }
  EXPECT_EQ(maskDate(head), "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 4295067296\r\n"
                            "Content-Type: application/octet-stream\r\nLast-Modified: " +
                                std::string(fixedDate) + "\r\nDate: <date>\r\n\r\n");
  // The loop stops at or beyond the size, so this catches surplus bytes that came with the last
  // chunk.
  EXPECT_EQ(received, size);
  EXPECT_EQ(firstMismatch, -1);
}

TEST_F(HugeFile, RangesPastFourGiBAreServed) {
  struct RangeCase {
    const char* range;
    std::int64_t first;
    std::int64_t last;
  };
  // The first and last cases cross the 4 GiB and 2 GiB limits, the second starts exactly at 4 GiB
  // and runs for 100000 bytes, and the third counts back from the end to reach the final mark.
  const RangeCase cases[] = {
      {"bytes=4294967290-4294967305", 4294967290, 4294967305},
      {"bytes=4294967296-", 4294967296, size - 1},
      {"bytes=-10", size - 10, size - 1},
      {"bytes=2147483640-2147483650", 2147483640, 2147483650},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.range);
    TestClient client(server_.port());
    ASSERT_TRUE(client.send(get("/huge.bin", "Range: " + std::string(c.range) + "\r\n")));
    auto response = client.readResponse(false, 30s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 206);
    EXPECT_EQ(response->field("Content-Range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(size));
    // Both ends are inclusive, hence the + 1: 2147483640-2147483650 is 11 bytes, five zeros
    // followed by "two-Gi".
    EXPECT_EQ(response->body, expected(c.first, static_cast<std::size_t>(c.last - c.first + 1)));
  }
}

// Dates after January 2038, where a 32-bit time_t ends, written and compared.
TEST_F(FilesOverTheWire, AFileDatedAfter2038HasItsOwnDate) {
  // 4102444800 is midnight on 1 January 2100; the other 3723 seconds are the 1 hour, 2 minutes and
  // 3 seconds of the date below. A signed 32-bit count ends at 2147483647.
  setModTime(put("future.css", page_), 4102448523);
  constexpr std::string_view date = "Fri, 01 Jan 2100 01:02:03 GMT";
  struct DateCase {
    const char* name;
    std::string fields;
    int status;
  };
  const DateCase cases[] = {
      {"plain", "", 200},
      {"not modified since its own date", "If-Modified-Since: " + std::string(date) + "\r\n", 304},
      {"modified since 2041", "If-Modified-Since: Tue, 01 Jan 2041 00:00:05 GMT\r\n", 200},
      {"unmodified since 2041", "If-Unmodified-Since: Tue, 01 Jan 2041 00:00:05 GMT\r\n", 412},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server_.port());
    ASSERT_TRUE(client.send(get("/future.css", c.fields)));
    // The expected status decides whether to wait for a body, as a 304 has none.
    auto response = client.readResponse(c.status == 304);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status != 412) {
      EXPECT_EQ(response->field("Last-Modified"), std::string(date));
    }
  }
}

}  // namespace
}  // namespace site::testing
