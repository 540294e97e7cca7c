/*
 * Runs requests through deliverContent against a real temporary file and checks the status, header
 * and body that a recording sink collects. useFile must come first: it writes the file, fixes its
 * time and keeps the content from which slice cuts the expected bytes; deliver then opens the file
 * and runs one request. Passing a declared size larger than the file plays a file that shrank
 * after it was opened. Multipart bodies are taken apart again by readParts, using the boundary
 * that boundaryOf finds in the Content-Type.
 */
#include "server/static/content_delivery.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "server/static/byte_ranges.hpp"
#include "tests/support/test_support.hpp"

namespace site {

namespace {

using namespace std::chrono_literals;
using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Expected for the .txt name, for the sniffed name without extension and for the error texts
// alike.
constexpr std::string_view textType = "text/plain; charset=utf-8";
// 2021-06-01 10:00:00.700 UTC
constexpr timespec modTimeSpec{1622541600, 700000000};
// HTTP dates hold whole seconds, so the .700 is dropped. A date condition has to compare whole
// seconds as well, or a client sending this very text back would be told that the file is newer.
constexpr std::string_view modTimeText = "Tue, 01 Jun 2021 10:00:00 GMT";

// Content that names its own offsets ("0000,0005,0010,..."), so a wrong
// slice shows in the failure message.
std::string selfDescribing(std::size_t size) {
  // Each item is five bytes long and names the offset it starts at, so offset 500 reads "0500,".
  // The modulo keeps items at five bytes for larger sizes, and the final resize cuts an item that
  // runs over.
  std::string text;
  for (std::size_t i = 0; text.size() < size; i += 5) {
    char item[16];
    std::snprintf(item, sizeof item, "%04zu,", i % 10000);
    text += item;
  }
  text.resize(size);
  return text;
}

struct Answer {
  int status = 0;
  std::string body;
  HeaderMap header;
};

class DeliverContent : public ::testing::Test {
 protected:
  void useFile(std::string content, timespec mtime = modTimeSpec) {
    content_ = std::move(content);
    path_ = dir_.write("file.txt", content_).string();
    // utimensat takes the access time first and the modification time second; a fixed time makes
    // Last-Modified predictable.
    const timespec times[2] = {mtime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  // Runs one request against the file; `declaredSize` stands for the size the
  // opener saw, which may differ from what the file holds by now.
  Answer deliver(std::string_view method, Fields fields, std::optional<std::int64_t> declaredSize = {},
                 std::string_view presetType = {}, std::string_view fileName = "file.txt") {
    IncomingRequest request;
    request.method = method;
    for (const auto& [name, value] : fields) request.header.add(name, value);

    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    struct stat st {};
    ::fstat(fd, &st);
    // Read back from the file, so the fraction of a second reaches deliverContent as it would for
    // a served file.
    const Instant modTime = instantFromTimespec(st.st_mtim);
    testing::RecordingSink sink;
    // Plays a handler that chose the type before handing over the content.
    if (!presetType.empty()) sink.header().set("Content-Type", presetType);
    // The descriptor has to stay open until the task has run, since the body is read through it.
    testing::runTask(deliverContent(sink, request, fileName, modTime, declaredSize.value_or(st.st_size), fd));
    ::close(fd);
    return {sink.statusOr200(), std::move(sink.body), std::move(sink.header_)};
  }

  std::string slice(std::int64_t start, std::int64_t length) const {
    // substr cuts a length that runs past the end but throws for a start beyond it, so the start
    // must not exceed the content's size.
    return content_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
  }

  testing::TempDir dir_;
  std::string path_;
  std::string content_;
};

TEST_F(DeliverContent, WholeFileWithValidatorsAndHeadWithoutBody) {
  useFile(selfDescribing(1000));
  for (std::string_view method : {"GET", "HEAD", "POST"}) {
    SCOPED_TRACE(method);
    Answer answer = deliver(method, {});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header.get("Last-Modified"), modTimeText);
    EXPECT_EQ(answer.header.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(answer.header.get("Content-Length"), "1000");
    EXPECT_EQ(answer.header.get("Content-Type"), textType);
    EXPECT_FALSE(answer.header.has("Content-Range"));
    // HEAD declares the same 1000 bytes as GET but sends none of them.
    EXPECT_EQ(answer.body, method == "HEAD" ? "" : content_);
  }
}

TEST_F(DeliverContent, ConditionalAnswersCarryOnlyTheValidator) {
  useFile(selfDescribing(1000));
  // The file has no entity tag, so the tag "x" matches nothing: If-Match fails with 412, while
  // If-None-Match passes and also switches off the date beside it, giving 200 where the date alone
  // gives 304. If-Match with a star passes and likewise overrides the earlier If-Unmodified-Since.
  // A star in If-None-Match means 304 for GET but 412 for PUT.
  struct Case {
    const char* name;
    std::string_view method;
    Fields fields;
    int status;
  } cases[] = {
      {"modified since same second", "GET", {{"If-Modified-Since", modTimeText}}, 304},
      {"modified since a second before", "GET", {{"If-Modified-Since", "Tue, 01 Jun 2021 09:59:59 GMT"}}, 200},
      {"modified since unparsable", "GET", {{"If-Modified-Since", "now"}}, 200},
      {"modified since with post", "POST", {{"If-Modified-Since", modTimeText}}, 200},
      {"none match star", "GET", {{"If-None-Match", "*"}}, 304},
      {"none match star with put", "PUT", {{"If-None-Match", "*"}}, 412},
      {"none match tag overrides date",
       "GET",
       {{"If-None-Match", R"("x")"}, {"If-Modified-Since", modTimeText}},
       200},
      {"match tag", "GET", {{"If-Match", R"("x")"}}, 412},
      {"match star", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", "Tue, 01 Jun 2021 09:59:59 GMT"}}, 200},
      {"unmodified since earlier", "GET", {{"If-Unmodified-Since", "Tue, 01 Jun 2021 09:59:59 GMT"}}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = deliver(c.method, c.fields);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.header.get("Last-Modified"), modTimeText);
    // A passed condition sends the file; the 304 and 412 answers below must not describe a body
    // they don't have.
    if (c.status == 200) {
      EXPECT_EQ(answer.body, content_);
      continue;
    }
    EXPECT_EQ(answer.body, "");
    EXPECT_FALSE(answer.header.has("Content-Type"));
    EXPECT_FALSE(answer.header.has("Content-Length"));
    EXPECT_FALSE(answer.header.has("Accept-Ranges"));
  }
}

TEST_F(DeliverContent, SingleRangeAnswers206WithContentRange) {
  useFile(selfDescribing(1000));
  // Ranges are cut to the file: the last 2000 of 1000 bytes is all of it, still as 206, and
  // 500-5000 ends at 999, which makes 500 bytes. "1000-" starts at the size and drops out, so
  // 10-19 is left alone and is sent as a plain single range, not as multipart. The POST row shows
  // that If-Range doesn't count there: its tag can't match, yet the range is served.
  struct Case {
    std::string_view method;
    Fields fields;
    std::int64_t start;
    std::int64_t length;
    std::string_view contentRange;
  } cases[] = {
      {"GET", {{"Range", "bytes=0-99"}}, 0, 100, "bytes 0-99/1000"},
      {"GET", {{"Range", "bytes=-2000"}}, 0, 1000, "bytes 0-999/1000"},
      {"GET", {{"Range", "bytes=500-5000"}}, 500, 500, "bytes 500-999/1000"},
      {"GET", {{"Range", "bytes=1000-,10-19"}}, 10, 10, "bytes 10-19/1000"},
      {"GET", {{"Range", "bytes=-5"}, {"If-Range", modTimeText}}, 995, 5, "bytes 995-999/1000"},
      {"POST", {{"Range", "bytes=0-4"}, {"If-Range", R"("x")"}}, 0, 5, "bytes 0-4/1000"},
      {"HEAD", {{"Range", "bytes=0-99"}}, 0, 100, "bytes 0-99/1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.contentRange));
    Answer answer = deliver(c.method, c.fields);
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.header.get("Content-Range"), c.contentRange);
    EXPECT_EQ(answer.header.get("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(answer.header.get("Content-Type"), textType);
    EXPECT_EQ(answer.header.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(answer.body, c.method == "HEAD" ? "" : slice(c.start, c.length));
  }
}

// A file whose type is sniffed has had its first bytes read already: a
// range in them, across their end or beyond them gets the file's own bytes,
// and so does one of a file that has shrunk since it was opened.
TEST_F(DeliverContent, SingleRangeOfASniffedFileGetsTheFilesBytes) {
  useFile(selfDescribing(2000));
  // The ranges lie on both sides of offset 512: 511-511 is the last byte before it, 512-1023
  // starts on it, and 300-899 takes 212 bytes before it and 388 from it on. The name "file" has no
  // extension, which is what makes the type be sniffed.
  struct Case {
    std::string_view range;
    std::int64_t declaredSize;
    std::int64_t start;
    std::int64_t length;
  } cases[] = {
      {"bytes=0-0", 2000, 0, 1},      {"bytes=100-199", 2000, 100, 100}, {"bytes=511-511", 2000, 511, 1},
      {"bytes=300-899", 2000, 300, 600}, {"bytes=512-1023", 2000, 512, 512}, {"bytes=1500-", 2000, 1500, 500},
      {"bytes=-100", 2000, 1900, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Answer answer = deliver("GET", {{"Range", c.range}}, c.declaredSize, {}, "file");
    EXPECT_EQ(answer.status, 206);
    EXPECT_EQ(answer.header.get("Content-Type"), textType);
    EXPECT_EQ(answer.header.get("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(answer.body, slice(c.start, c.length));
  }
  // Opened at 3000 bytes, 2000 left: what the file still holds, no more.
  Answer shrunk = deliver("GET", {{"Range", "bytes=1900-2099"}}, 3000, {}, "file");
  EXPECT_EQ(shrunk.status, 206);
  // Range and total follow the declared 3000 although the file is shorter; the body then has bytes
  // 1900 to 1999, 100 of the 200 announced.
  EXPECT_EQ(shrunk.header.get("Content-Range"), "bytes 1900-2099/3000");
  EXPECT_EQ(shrunk.body, slice(1900, 100));
  // The start is inside the declared size but beyond the 2000 bytes left, so the status is still
  // 206 and the body is empty.
  Answer beyond = deliver("GET", {{"Range", "bytes=2500-2599"}}, 3000, {}, "file");
  EXPECT_EQ(beyond.status, 206);
  EXPECT_EQ(beyond.body, "");
  // The same within the bytes the sniff read.
  useFile(selfDescribing(300));
  Answer shrunkStart = deliver("GET", {{"Range", "bytes=200-399"}}, 1000, {}, "file");
  EXPECT_EQ(shrunkStart.status, 206);
  // The length is that of the range asked for, 200 to 399, while the 300-byte file can give only
  // 200 to 299.
  EXPECT_EQ(shrunkStart.header.get("Content-Length"), "200");
  EXPECT_EQ(shrunkStart.body, slice(200, 100));
  Answer pastEnd = deliver("GET", {{"Range", "bytes=400-499"}}, 1000, {}, "file");
  EXPECT_EQ(pastEnd.status, 206);
  EXPECT_EQ(pastEnd.body, "");
  // Without a declared size the file's present 300 bytes count, as the total in Content-Range
  // shows.
  Answer head = deliver("HEAD", {{"Range", "bytes=10-19"}}, {}, {}, "file");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header.get("Content-Range"), "bytes 10-19/300");
  EXPECT_EQ(head.body, "");
}

TEST_F(DeliverContent, RangesThatAreIgnoredSendTheWholeFileOnce) {
  useFile(selfDescribing(1000));
  // The first value names no range. The second asks for 2000 bytes of a 1000-byte file, so the
  // whole file is the shorter answer. The last two fail If-Range: the tag matches nothing, and the
  // date must equal the file's second exactly, so one second later is not enough.
  const Fields cases[] = {
      {{"Range", "bytes="}},
      {{"Range", "bytes=0-999,0-999"}},
      {{"Range", "bytes=0-1"}, {"If-Range", R"("x")"}},
      {{"Range", "bytes=0-1"}, {"If-Range", "Tue, 01 Jun 2021 10:00:01 GMT"}},
  };
  for (const Fields& fields : cases) {
    Answer answer = deliver("GET", fields);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header.get("Content-Length"), "1000");
    EXPECT_FALSE(answer.header.has("Content-Range"));
    EXPECT_EQ(answer.body, content_);
  }
}

TEST_F(DeliverContent, UnsatisfiableRangesAnswer416) {
  useFile(selfDescribing(1000));
  struct Case {
    std::string_view range;
    std::string_view body;
    std::string_view contentRange;
  } cases[] = {
      {"bytes=10-5", "invalid range\n", ""},
      {"Bytes=0-1", "invalid range\n", ""},
      {"lines=0-1", "invalid range\n", ""},
      {"bytes=0-1,x", "invalid range\n", ""},
      {"bytes=1000-", "invalid range: failed to overlap\n", "bytes */1000"},
      {"bytes=-0", "invalid range: failed to overlap\n", "bytes */1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Answer answer = deliver("GET", {{"Range", c.range}});
    EXPECT_EQ(answer.status, 416);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header.get("Content-Range"), c.contentRange);
    EXPECT_EQ(answer.header.get("Content-Type"), textType);
    EXPECT_EQ(answer.header.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(answer.header.get("Last-Modified"), modTimeText);
  }
}

TEST_F(DeliverContent, EmptyFileIgnoresRangesThatCannotOverlap) {
  useFile("");
  // The same value gets 416 from a file of 1000 bytes; an empty file is sent whole, as 200 with
  // length 0.
  Answer answer = deliver("GET", {{"Range", "bytes=1000-"}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header.get("Content-Length"), "0");
  EXPECT_EQ(answer.body, "");
}

TEST_F(DeliverContent, EpochTimeHasNoLastModifiedAndIgnoresDateConditions) {
  useFile(selfDescribing(100), timespec{0, 0});
  // A time of zero counts as unknown. Were it compared, If-Modified-Since with the same second
  // would give 304 and not 200.
  Answer plain = deliver("GET", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"},
                                 {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.header.has("Last-Modified"));
  EXPECT_EQ(plain.body, content_);

  // With no known time to compare, the If-Range date doesn't hold the range back.
  Answer ranged = deliver("GET", {{"Range", "bytes=0-9"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, slice(0, 10));
}

TEST_F(DeliverContent, NegativeSizeIsAServerError) {
  useFile("abc");
  // The declared size takes the place of the one from fstat, so the -1 reaches deliverContent.
  Answer answer = deliver("GET", {}, -1);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "negative content size computed\n");
}

struct Part {
  std::string contentRange;
  std::string contentType;
  std::string bytes;
};

// Reads a multipart/byteranges body back into its parts; fails the test on
// any deviation from the layout.
std::vector<Part> readParts(std::string_view body, std::string_view boundary, bool* closed) {
  // A deviation ends the reading with the parts found so far and *closed left false, which the
  // callers check. closed must not be null.
  std::vector<Part> parts;
  const std::string delimiter = "--" + std::string(boundary);
  *closed = false;
  std::size_t pos = 0;
  if (body.substr(0, delimiter.size()) != delimiter) return parts;
  pos = delimiter.size();
  while (true) {
    // After a delimiter, "--" closes the body and a bare line break opens another part. Bytes
    // after the closing line leave *closed false.
    if (body.substr(pos, 4) == "--\r\n") {
      *closed = pos + 4 == body.size();
      return parts;
    }
    if (body.substr(pos, 2) != "\r\n") return parts;
    pos += 2;
    Part part;
    constexpr std::string_view rangeName = "Content-Range: ", typeName = "Content-Type: ";
    std::size_t lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string_view::npos || body.substr(pos, rangeName.size()) != rangeName) return parts;
    part.contentRange = body.substr(pos + rangeName.size(), lineEnd - pos - rangeName.size());
    pos = lineEnd + 2;
    lineEnd = body.find("\r\n", pos);
    if (lineEnd == std::string_view::npos || body.substr(pos, typeName.size()) != typeName) return parts;
    part.contentType = body.substr(pos + typeName.size(), lineEnd - pos - typeName.size());
    pos = lineEnd + 2;
    // The empty line that separates a part's header from its bytes.
    if (body.substr(pos, 2) != "\r\n") return parts;
    pos += 2;
    long long first = 0, last = 0, total = 0;
    if (std::sscanf(part.contentRange.c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) != 3) return parts;
    // The number of bytes comes from the part's own Content-Range, whose ends are both included:
    // 995-999 gives 999 - 995 + 1 = 5. If the body stops early, substr returns what is there.
    part.bytes = body.substr(pos, static_cast<std::size_t>(last - first + 1));
    pos += part.bytes.size();
    parts.push_back(std::move(part));
    // The part is stored before this check, so one that was cut short is still returned, as the
    // last. The line break before the delimiter belongs to the delimiter and not to the part's
    // bytes.
    if (body.substr(pos, 2 + delimiter.size()) != "\r\n" + delimiter) return parts;
    pos += 2 + delimiter.size();
  }
}

std::string boundaryOf(std::string_view contentType) {
  constexpr std::string_view prefix = "multipart/byteranges; boundary=";
  // Another type gives an empty boundary, which the callers' checks on its size or on closed then
  // catch.
  if (!contentType.starts_with(prefix)) return {};
  return std::string(contentType.substr(prefix.size()));
}

TEST_F(DeliverContent, SeveralRangesMakeAMultipartBodyOfDeclaredLength) {
  useFile(selfDescribing(1000));
  // Parts keep the order of the request, may overlap and may repeat: 500- comes before 10-19, and
  // 995-999 is sent again although 500-999 has it. Spaces around elements are allowed, and "1000-"
  // gets no part because it starts at the end of the file.
  struct Case {
    std::string_view range;
    std::vector<std::pair<std::int64_t, std::int64_t>> parts;  // start, length
  } cases[] = {
      {"bytes=0-0,999-999", {{0, 1}, {999, 1}}},
      {"bytes=500-, 10-19 ,-5", {{500, 500}, {10, 10}, {995, 5}}},
      {"bytes=20-29,20-29,1000-", {{20, 10}, {20, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Answer answer = deliver("GET", {{"Range", c.range}});
    EXPECT_EQ(answer.status, 206);
    EXPECT_FALSE(answer.header.has("Content-Range"));
    const std::string boundary = boundaryOf(answer.header.get("Content-Type"));
    ASSERT_EQ(boundary.size(), 60u) << answer.header.get("Content-Type");
    // The declared length covers delimiters and part headers as well as the file's bytes.
    EXPECT_EQ(answer.header.get("Content-Length"), std::to_string(answer.body.size()));

    bool closed = false;
    std::vector<Part> parts = readParts(answer.body, boundary, &closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(parts.size(), c.parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto [start, length] = c.parts[i];
      EXPECT_EQ(parts[i].contentRange, formatContentRange({start, length}, 1000));
      EXPECT_EQ(parts[i].contentType, textType);
      EXPECT_EQ(parts[i].bytes, slice(start, length));
    }
  }
  // With a 60-character boundary the first part takes 64 for its delimiter line, 31 and 41 for the
  // two fields, 2 for the empty line and 1 byte, together 139. The second takes 145, as its
  // delimiter has a line break before it and its range is four characters longer. The closing
  // delimiter takes 68, and 139 + 145 + 68 = 352.
  EXPECT_EQ(deliver("GET", {{"Range", "bytes=0-0,999-999"}}).body.size(), 352u);
}

// Many elements, with ones that do not overlap and empty ones among them:
// every range that overlaps becomes a part, in the order of the value.
TEST_F(DeliverContent, ManyRangesAllBecomePartsInOrder) {
  useFile(selfDescribing(1000));
  std::string range = "bytes=";
  std::vector<std::pair<std::int64_t, std::int64_t>> expected;
  // Each range takes 3 bytes out of 6, the last being 894-896, so all 150 lie inside the file.
  // They add up to 450 bytes, less than the file, so the value isn't ignored for asking too much.
  for (int i = 0; i < 150; ++i) {
    if (i % 7 == 3) range.append("2000-,");
    if (i % 11 == 5) range.append(" , ,");
    range.append(std::to_string(i * 6)).append("-").append(std::to_string(i * 6 + 2)).append(",");
    expected.emplace_back(i * 6, 3);
  }
  // Starts exactly at the file's size, one past its last byte, and therefore adds no expected
  // part.
  range.append("1000-1001");
  Answer answer = deliver("GET", {{"Range", range}});
  EXPECT_EQ(answer.status, 206);
  EXPECT_EQ(answer.header.get("Content-Length"), std::to_string(answer.body.size()));
  bool closed = false;
  std::vector<Part> parts = readParts(answer.body, boundaryOf(answer.header.get("Content-Type")), &closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(parts.size(), expected.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto [start, length] = expected[i];
    EXPECT_EQ(parts[i].contentRange, formatContentRange({start, length}, 1000)) << i;
    EXPECT_EQ(parts[i].bytes, slice(start, length)) << i;
  }
}

// The handler's own type names every part, although the multipart type
// replaces the field that held it.
TEST_F(DeliverContent, PartsKeepATypeTheSinkBrought) {
  useFile(selfDescribing(1000));
  // The type set beforehand also wins over the one the .txt name would give.
  Answer answer = deliver("GET", {{"Range", "bytes=0-0,999-999"}}, {}, "application/x-mine");
  EXPECT_EQ(answer.status, 206);
  bool closed = false;
  std::vector<Part> parts = readParts(answer.body, boundaryOf(answer.header.get("Content-Type")), &closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(parts.size(), 2u);
  for (const Part& part : parts) EXPECT_EQ(part.contentType, "application/x-mine");
}

TEST_F(DeliverContent, MultipartHeadDeclaresTheGetLengthAndSendsNothing) {
  useFile(selfDescribing(1000));
  Answer head = deliver("HEAD", {{"Range", "bytes=0-0,999-999"}});
  EXPECT_EQ(head.status, 206);
  // The length the same request has as GET; it can be declared without writing a body because the
  // boundary's length is fixed.
  EXPECT_EQ(head.header.get("Content-Length"), "352");
  EXPECT_EQ(boundaryOf(head.header.get("Content-Type")).size(), 60u);
  EXPECT_EQ(head.body, "");
}

TEST_F(DeliverContent, FileThatShrankEndsTheMultipartBodyEarly) {
  // Opened at 1000 bytes, holds only 600 by the time the parts are copied.
  useFile(selfDescribing(600));
  // All three ranges fit the declared 1000 bytes. On copying, 0-9 is complete, 550-649 finds only
  // the 50 bytes up to 599, and 900-909 is never reached.
  Answer answer = deliver("GET", {{"Range", "bytes=0-9,550-649,900-909"}}, 1000);
  EXPECT_EQ(answer.status, 206);
  EXPECT_LT(answer.body.size(), std::stoul(std::string(answer.header.get("Content-Length"))));
  // Starts as true so that the check below shows readParts cleared it.
  bool closed = true;
  std::vector<Part> parts = readParts(answer.body, boundaryOf(answer.header.get("Content-Type")), &closed);
  EXPECT_FALSE(closed);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].bytes, slice(0, 10));
  // The short part is the last thing written: no later part header follows it.
  EXPECT_TRUE(answer.body.ends_with(slice(550, 50)));
}

}  // namespace
}  // namespace site
