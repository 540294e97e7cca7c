/*
 * Checks the HTML page that lists a directory: its exact bytes, the order and escaping of names,
 * conditional answers, how a large page is cut into writes, and what a failed read gives. A test
 * fills a temporary directory, opens it, takes its facts and runs the listing task to its end
 * against a sink that records status, header and body. The common helper also requires that
 * nothing was logged, so the test of the failing read drives the task itself. Another helper takes
 * the caller's sink, which counts writes and can refuse them.
 */
#include "server/static/directory_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <cstdint>
#include <system_error>
#include <functional>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace site {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLogger;
using testing::RecordingSink;
using testing::TempDir;

// Opens the directory only here, so the entries have to be created before the call. The request is
// taken by value so that an empty method can be filled in as GET. Any logged line fails the test,
// which makes this helper unfit for cases that expect an error.
RecordingSink listWith(const std::string& path, IncomingRequest request = {}) {
  if (request.method.empty()) request.method = "GET";
  auto directory = SiteFile::open(path);
  EXPECT_TRUE(directory) << path;
  auto facts = directory->facts();
  RecordingSink sink;
  RecordingLogger logger;
  testing::runTask(listDirectory(sink, request, *directory, *facts, logger));
  EXPECT_EQ(logger.lines(), std::vector<std::string>{});
  return sink;
}

// Adds 6 bytes before the lines and 7 after them; the lines bring their own line feeds.
std::string page(std::string_view lines) { return "<pre>\n" + std::string(lines) + "</pre>\n"; }

struct ListingCase {
  const char* name;
  // Gets the temporary directory itself rather than the listed one, so a case can also put things
  // beside it, such as the target of a symbolic link.
  std::function<void(const TempDir&)> make;  // fills dir/
  // The entry lines alone; page() puts the frame around them before the comparison.
  std::string lines;
};

TEST(ListDirectory, PageBytesOrderLinksAndEscapes) {
  // Names sort without the slash that a directory gets in its link: "a" comes before "a.txt" as
  // its prefix, whereas "a/" would come after, since "/" is 0x2F and "." is 0x2E. The link and the
  // visible text are escaped by different rules, so "&" stays as it is in the link but becomes
  // "&amp;" in the text, and a quote is %22 in one and &#34; in the other. Without "./", a browser
  // would read "a:b" as a URL with the scheme "a".
  const ListingCase cases[] = {
      {"empty directory", [](auto&) {}, ""},
      {"hidden names listed, bare-name order",
       [](auto& t) { t.write("dir/b.txt", ""), t.mkdir("dir/A"), t.write("dir/.hidden", ""); },
       "<a href=\".hidden\">.hidden</a>\n<a href=\"A/\">A/</a>\n<a href=\"b.txt\">b.txt</a>\n"},
      {"directory a before file a.txt", [](auto& t) { t.mkdir("dir/a"), t.write("dir/a.txt", ""); },
       "<a href=\"a/\">a/</a>\n<a href=\"a.txt\">a.txt</a>\n"},
      {"link to a directory has no slash",
       [](auto& t) { t.mkdir("target"), fs::create_symlink(t.path() / "target", t.path() / "dir/docs"); },
       "<a href=\"docs\">docs</a>\n"},
      {"colon before the first slash gets ./", [](auto& t) { t.write("dir/a:b", ""), t.mkdir("dir/d:e"); },
       "<a href=\"./a:b\">a:b</a>\n<a href=\"./d:e/\">d:e/</a>\n"},
      {"file named *", [](auto& t) { t.write("dir/*", ""); }, "<a href=\"*\">*</a>\n"},
      {"directory named *", [](auto& t) { t.mkdir("dir/*"); }, "<a href=\"%2A/\">*/</a>\n"},
      {"space, question mark, hash, percent",
       [](auto& t) { t.write("dir/my file.txt", ""), t.write("dir/x?y", ""), t.write("dir/#5%", ""); },
       "<a href=\"%235%25\">#5%</a>\n<a href=\"my%20file.txt\">my file.txt</a>\n<a href=\"x%3Fy\">x?y</a>\n"},
      {"HTML-special bytes", [](auto& t) { t.write("dir/R&D.txt", ""), t.write("dir/<b>", ""), t.write("dir/q\"'", ""); },
       "<a href=\"%3Cb%3E\">&lt;b&gt;</a>\n<a href=\"R&D.txt\">R&amp;D.txt</a>\n"
       "<a href=\"q%22%27\">q&#34;&#39;</a>\n"},
      {"unsigned byte order, prefixes first",
       [](auto& t) { t.write("dir/\xc3\xa9", ""), t.write("dir/z", ""), t.write("dir/Z", ""), t.write("dir/zz", ""); },
       "<a href=\"Z\">Z</a>\n<a href=\"z\">z</a>\n<a href=\"zz\">zz</a>\n<a href=\"%C3%A9\">\xc3\xa9</a>\n"},
      {"the same order past a long shared prefix",
       [](auto& t) {
         // The names differ only after 14 common bytes. The é starts with 0xC3 and has to follow
         // "z" (0x7A); compared as signed char it would be negative and come first.
         t.write("dir/shared-prefix-\xc3\xa9", ""), t.write("dir/shared-prefix-z", ""),
             t.write("dir/shared-prefix-", ""), t.write("dir/shared-prefix-zz", "");
       },
       "<a href=\"shared-prefix-\">shared-prefix-</a>\n<a href=\"shared-prefix-z\">shared-prefix-z</a>\n"
       "<a href=\"shared-prefix-zz\">shared-prefix-zz</a>\n"
       "<a href=\"shared-prefix-%C3%A9\">shared-prefix-\xc3\xa9</a>\n"},
      {"names alike in their first sixteen bytes",
       [](auto& t) {
         // The first 16 bytes are equal, so the order rests on what follows: nothing, then B
         // (0x42), a (0x61) and 0xC3. The files are created in another order than the one
         // expected.
         t.write("dir/0123456789abcdefa", ""), t.write("dir/0123456789abcdef\xc3\xa9", ""),
             t.write("dir/0123456789abcdef", ""), t.write("dir/0123456789abcdefB", "");
       },
       "<a href=\"0123456789abcdef\">0123456789abcdef</a>\n<a href=\"0123456789abcdefB\">0123456789abcdefB</a>\n"
       "<a href=\"0123456789abcdefa\">0123456789abcdefa</a>\n"
       "<a href=\"0123456789abcdef%C3%A9\">0123456789abcdef\xc3\xa9</a>\n"},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so no entries are left over from the one before.
    TempDir dir;
    dir.mkdir("dir");
    c.make(dir);
    RecordingSink sink = listWith((dir.path() / "dir").string());
    EXPECT_EQ(sink.statusOr200(), 200);
    EXPECT_EQ(sink.body, page(c.lines));
    EXPECT_EQ(sink.header().get("Content-Type"), "text/html; charset=utf-8");
    // Only its presence is checked, since the time is whatever creating the entries left on the
    // directory.
    EXPECT_TRUE(sink.header().has("Last-Modified"));
  }
}

TEST(ListDirectory, EmptyDirectoryIsThirteenBytes) {
  TempDir dir;
  // The frame alone: "<pre>" and a line feed are 6 bytes, "</pre>" and a line feed are 7.
  EXPECT_EQ(listWith(dir.mkdir("e").string()).body.size(), 13u);
}

TEST(ListDirectory, ManyEntriesSpanSeveralPiecesInOrder) {
  TempDir dir;
  fs::path d = dir.mkdir("big");
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    // The zero padding makes byte order equal to number order, so the expected lines can be built
    // in the same loop. Each line is 16 bytes of markup and twice a 15-byte name, so 3000 of them
    // make 138000 bytes, well past what leaves in one write.
    std::snprintf(name, sizeof name, "entry-%05d.txt", i);
    dir.write(std::string("big/") + name, "");
    expected.append("<a href=\"").append(name).append("\">").append(name).append("</a>\n");
  }
  EXPECT_EQ(listWith(d.string()).body, page(expected));
}

// Keeps the size of each write, and refuses every write from the
// `refuseFrom`th on, as a connection that has failed does.
class WriteCountingSink : public RecordingSink {
 public:
  // The count starts at 1: with 2 the first write is taken and the second refused. The default is
  // never reached.
  explicit WriteCountingSink(std::size_t refuseFrom = SIZE_MAX) : refuseFrom_(refuseFrom) {}
  Task<std::error_code> writeBody(std::string_view bytes) override {
    // Recorded before the refusal is decided, so a refused write counts in `writes` although its
    // bytes never reach `body`.
    writes.push_back(bytes.size());
    if (writes.size() >= refuseFrom_) co_return std::make_error_code(std::errc::broken_pipe);
    body.append(bytes);
    co_return std::error_code{};
  }
  Task<std::error_code> writeLastBody(std::string_view bytes) override {
    // Taken before writeBody adds its entry, so it is the zero-based index of this very write.
    // Going through writeBody keeps the last write subject to the same counting and refusal.
    lastWrite = writes.size();
    co_return co_await writeBody(bytes);
  }
  Task<void> giveWay() override {
    givenWay.push_back(writes.size());
    co_return;
  }
  // Sizes in bytes, with a refused write included.
  std::vector<std::size_t> writes;
  // The index of the write that ended the body, if one did.
  std::optional<std::size_t> lastWrite;
  // For each time the listing gave way: how many writes had gone before.
  std::vector<std::size_t> givenWay;

 private:
  std::size_t refuseFrom_;
};

// Leaves the sink to the caller, who can look at its writes afterwards, and does not check the
// log. It returns void because ASSERT_TRUE needs a function without a result.
void listInto(WriteCountingSink& sink, const fs::path& path) {
  IncomingRequest request;
  request.method = "GET";
  auto directory = SiteFile::open(path.string());
  ASSERT_TRUE(directory);
  auto facts = directory->facts();
  RecordingLogger logger;
  testing::runTask(listDirectory(sink, request, *directory, *facts, logger));
}

// A large page leaves in slices of bounded size; one that fits in 64 KiB
// leaves whole, in one write; once a write is refused nothing more is made.
TEST(ListDirectory, PageLeavesInBoundedSlicesAndStopsAtARefusedWrite) {
  TempDir dir;
  const fs::path small = dir.mkdir("small"), large = dir.mkdir("large");
  for (int i = 0; i < 1000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%04d.txt", i);
    dir.write(std::string("small/") + name, "");
    // The 40 extra bytes lengthen each name from 14 to 54, which takes the page over 64 KiB with
    // the same number of entries.
    dir.write(std::string("large/") + name + std::string(40, 'x'), "");
  }

  // A small page is made in one go and says it ends the body.
  WriteCountingSink whole;
  listInto(whole, small);
  ASSERT_EQ(whole.writes.size(), 1u);
  // 13 bytes of frame, then per entry 16 bytes of markup and the 14-byte name twice: 44013 bytes,
  // below 65536.
  EXPECT_EQ(whole.writes[0], 13u + 1000 * (16 + 2 * 14));
  EXPECT_EQ(whole.lastWrite, 0u);
  EXPECT_TRUE(whole.givenWay.empty());

  WriteCountingSink sliced;
  listInto(sliced, large);
  // The same sum with 54-byte names gives 124013 bytes, so this page has to be cut.
  const std::size_t pageBytes = 13 + 1000 * (16 + 2 * 54);
  EXPECT_EQ(sliced.body.size(), pageBytes);
  EXPECT_GT(sliced.writes.size(), 4u);
  // A slice may pass 16384 bytes by about one entry. An entry here takes 16 + 2 * 54 = 124 bytes
  // and the bound allows 126.
  for (std::size_t size : sliced.writes) EXPECT_LE(size, 16384u + 16 + 2 * 55);
  // A large one gives way to other connections between its slices.
  EXPECT_EQ(sliced.lastWrite, sliced.writes.size() - 1);
  // Checks each gap between two writes: with n writes, the counts 1 to n - 1 must all have been
  // noted. Giving way more often than that is allowed.
  for (std::size_t written = 1; written < sliced.writes.size(); ++written)
    EXPECT_NE(std::find(sliced.givenWay.begin(), sliced.givenWay.end(), written), sliced.givenWay.end()) << written;

  WriteCountingSink refused(2);
  listInto(refused, large);
  // The first write was taken and the second refused; a third would mean that the listing went on
  // after the error.
  EXPECT_EQ(refused.writes.size(), 2u);
}

// Enough names for the sort that counts key bytes, drawn so that many
// share long prefixes, tie in their first bytes past the shared prefix,
// are prefixes of one another or hold bytes above 0x7F.
TEST(ListDirectory, ManyNamesComeInUnsignedByteOrder) {
  for (const std::string prefix : {"", "common-prefix-"}) {
    SCOPED_TRACE(prefix);
    TempDir dir;
    fs::path d = dir.mkdir("many");
    // Split after \xff because the following 0 would otherwise be read as part of the hex escape.
    // None of these bytes is a slash, a dot or NUL, so any mix of them is a usable file name.
    const std::string_view alphabet = "aAb-\xc3\xff" "0~";
    // A set, so that repeated draws are dropped and the loop runs until there are 700 different
    // names.
    std::set<std::string> names;
    // A fixed start gives the same names on each run. The arithmetic is on an unsigned type, where
    // overflow wraps as the language defines.
    std::uint32_t state = 12345;
    while (names.size() < 700) {
      state = state * 1103515245 + 12345;
      std::string name = prefix;
      // Between 1 and 22 bytes after the prefix, so no name is empty and some go beyond 16 bytes.
      const std::size_t length = 1 + (state >> 8) % 22;
      for (std::size_t i = 0; i < length; ++i) {
        state = state * 1103515245 + 12345;
        // Mostly one byte, so that names tie for many bytes.
        name.push_back((state >> 16) % 4 != 0 ? 'a' : alphabet[(state >> 8) % alphabet.size()]);
      }
      names.insert(name);
    }
    for (const std::string& name : names) dir.write("many/" + name, "");
    std::vector<std::string> expected(names.begin(), names.end());
    // Compares as unsigned char explicitly, because plain char may be signed and would then put
    // 0xC3 and 0xFF before the letters.
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
    });
    const std::string body = listWith(d.string()).body;
    std::vector<std::string> listed;
    // Takes the visible text of each link, from behind the quote and bracket that end the opening
    // tag up to "</a>". No byte of the alphabet is escaped in the text, so it can be compared with
    // the file names directly.
    for (std::size_t at = body.find("\">"); at != std::string::npos; at = body.find("\">", at)) {
      at += 2;
      listed.push_back(body.substr(at, body.find("</a>", at) - at));
    }
    EXPECT_EQ(listed, expected);
  }
}

IncomingRequest conditional(std::string_view method, std::string_view ifModifiedSince) {
  IncomingRequest request;
  request.method = method;
  request.header.set("If-Modified-Since", ifModifiedSince);
  return request;
}

TEST(ListDirectory, IfModifiedSinceAnswersNotModifiedForGetAndHeadOnly) {
  TempDir dir;
  dir.write("d/a", "");
  std::string path = (dir.path() / "d").string();
  // The directory has just been made, so its time lies between these two dates and need not be
  // set.
  const char* later = "Sun, 06 Nov 2094 08:49:37 GMT";
  const char* earlier = "Sun, 06 Nov 1994 08:49:37 GMT";
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    RecordingSink sink = listWith(path, conditional(method, later));
    EXPECT_EQ(sink.status, 304);
    EXPECT_TRUE(sink.body.empty());
    EXPECT_FALSE(sink.header().has("Content-Type"));
    // The listing writes the page for HEAD as well; the sink shows what it was given.
    EXPECT_EQ(listWith(path, conditional(method, earlier)).body, page("<a href=\"a\">a</a>\n"));
  }
  // For POST the condition is ignored, and the same date that gave 304 above gives the page.
  EXPECT_EQ(listWith(path, conditional("POST", later)).body, page("<a href=\"a\">a</a>\n"));

  IncomingRequest ranged;
  ranged.method = "GET";
  // A Range field has no effect on a listing: the status stays 200 and the body is complete.
  ranged.header.set("Range", "bytes=0-1");
  RecordingSink whole = listWith(path, ranged);
  EXPECT_EQ(whole.statusOr200(), 200);
  EXPECT_EQ(whole.body, page("<a href=\"a\">a</a>\n"));
}

TEST(ListDirectory, EpochDirectoryHasNoLastModifiedAndIgnoresConditions) {
  TempDir dir;
  fs::path d = dir.mkdir("old");
  // The access time comes first and the modification time second. The directory stays empty
  // afterwards, since adding an entry would change its modification time.
  timespec epoch[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, d.c_str(), epoch, 0), 0);
  // The date would give 304 for a directory with a usable time, so the 200 shows that the
  // condition was not looked at.
  RecordingSink sink = listWith(d.string(), conditional("GET", "Sun, 06 Nov 2094 08:49:37 GMT"));
  EXPECT_EQ(sink.statusOr200(), 200);
  EXPECT_EQ(sink.body, page(""));
  EXPECT_FALSE(sink.header().has("Last-Modified"));
}

TEST(ListDirectory, UnreadableEntriesGiveALoggedServerError) {
  TempDir dir;
  // A handle whose entries cannot be read: the read fails with "not a directory".
  std::string path = dir.write("notdir", "x").string();
  // A regular file opens and has facts like a directory, so the listing gets as far as reading the
  // entries before it fails.
  auto handle = SiteFile::open(path);
  auto facts = handle->facts();
  IncomingRequest request;
  request.method = "GET";
  RecordingSink sink;
  RecordingLogger logger;
  testing::runTask(listDirectory(sink, request, *handle, *facts, logger));

  EXPECT_EQ(sink.status, 500);
  // The client gets a fixed text, while the path and the system's reason appear only in the log
  // line checked below.
  EXPECT_EQ(sink.body, "Error reading directory\n");
  EXPECT_EQ(sink.header().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(sink.header().get("X-Content-Type-Options"), "nosniff");
  // The field was set before the read was tried and stays on the error answer.
  EXPECT_TRUE(sink.header().has("Last-Modified"));
  EXPECT_EQ(logger.lines(), std::vector<std::string>{"http: error reading directory: readdirent " + path +
                                                      ": not a directory"});

  // The conditional answer comes first, without reading.
  IncomingRequest fresh = conditional("GET", "Sun, 06 Nov 2094 08:49:37 GMT");
  RecordingSink notModified;
  testing::runTask(listDirectory(notModified, fresh, *handle, *facts, logger));
  EXPECT_EQ(notModified.status, 304);
  // The logger is the one from the failed run and still has a single line, so the entries were not
  // read again.
  EXPECT_EQ(logger.lines().size(), 1u);
}

TEST(EscapeHtmlText, ReplacesFiveBytesInOnePass) {
  // Goes through all 256 byte values, so control bytes, NUL and bytes above 0x7F are shown to pass
  // unchanged.
  for (int b = 0; b < 256; ++b) {
    std::string in(1, static_cast<char>(b));
    std::string expected = b == '&' ? "&amp;" : b == '<' ? "&lt;" : b == '>' ? "&gt;" : b == '"' ? "&#34;"
                           : b == '\'' ? "&#39;" : in;
    EXPECT_EQ(escapeHtmlText(in), expected) << b;
  }
  // An ampersand that already starts an entity is escaped like any other, and the output is not
  // scanned again.
  EXPECT_EQ(escapeHtmlText("&amp;<x>"), "&amp;amp;&lt;x&gt;");
  // The length is given because the text contains a NUL, where a plain C string would end after
  // "a".
  EXPECT_EQ(escapeHtmlText(std::string_view("a\0b\xff", 4)), std::string_view("a\0b\xff", 4));
}

}  // namespace
}  // namespace site
