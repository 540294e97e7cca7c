/*
 * Checks the HTML listings served for directories, and the redirects around them, byte for byte
 * over a real connection. The fixture builds one large and one small directory together with the
 * listing text expected for each, then fixes the directory dates. One test follows the large
 * listing through chunked and close-delimited transfer; the other runs a table of single requests
 * against complete expected answers.
 */
#include "server/static/directory_listing.hpp"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/end_to_end/site_end_to_end.hpp"

namespace site::testing {
namespace {

// Escapes nothing itself: callers pass the target already percent-encoded and the text already
// HTML-escaped.
std::string link(std::string_view target, std::string_view text) {
  return "<a href=\"" + std::string(target) + "\">" + std::string(text) + "</a>\n";
}

class ListingsOverTheWire : public SiteTest {
 protected:
  void SetUp() override {
    // Zero-padded numbers make creation order equal name order, so the expected listing can be
    // built in the same loop. Skipping five characters removes "many/", since links are relative
    // to the directory.
    for (int i = 0; i < 120; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "many/entry-%03d.css", i);
      put(name, "x");
      manyListing_ += link(name + 5, name + 5);
    }
    manyListing_ = "<pre>\n" + manyListing_ + "</pre>\n";
    // Names chosen for their escaping and sorting: a leading dot, a space, an ampersand, a
    // question mark and a colon.
    for (const char* name : {"small/b.css", "small/.hidden", "small/my file.css", "small/R&D.css", "small/x?y",
                             "small/a:b"})
      put(name, "x");
    dir_.mkdir("site/small/A");
    put("docs/index.html", "<p>docs</p>");
    // Must come last, because creating an entry updates the date of the directory that holds it.
    // The empty name stands for the root itself.
    for (const char* directory : {"many", "small", "small/A", "docs", ""}) setModTime(root() / directory, fixedTime);
  }

  // Unlike in file answers, the length or transfer coding comes after Date, and Accept-Ranges is
  // absent.
  std::string listingHead(std::string_view version, std::string_view added) const {
    return std::string(version) + " 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nLast-Modified: " +
           std::string(fixedDate) + "\r\nDate: <date>\r\n" + std::string(added) + "\r\n";
  }

  // Sorted by the bytes of the name, so the dot comes first and capitals precede small letters.
  // The "./" keeps "a:" from being read as a URL scheme but doesn't affect the order. The
  // ampersand is escaped only in the text, the space and question mark only in the target.
  const std::string smallListing_ = "<pre>\n" + link(".hidden", ".hidden") + link("A/", "A/") +
                                    link("R&D.css", "R&amp;D.css") + link("./a:b", "a:b") + link("b.css", "b.css") +
                                    link("my%20file.css", "my file.css") + link("x%3Fy", "x?y") + "</pre>\n";
  std::string manyListing_;
};

TEST_F(ListingsOverTheWire, ALargeListingIsChunkedForHttp11AndCloseDelimitedForHttp10) {
  // The listing is 120 links of 42 bytes plus 13 for the pre tags, 5053 in all, well past the 2048
  // bytes of the first chunk.
  ASSERT_GT(manyListing_.size(), 2048u);
  TestClient client(server_.port());
  ASSERT_TRUE(client.send(get("/many/")));
  auto response = client.readResponse();
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->chunked);
  std::string head = listingHead("HTTP/1.1", "Transfer-Encoding: chunked\r\n");
  std::string raw = maskDate(response->raw);
  // Chunk sizes are hexadecimal: 800 is 2048 bytes. The 5 counts those three digits and their
  // CRLF.
  EXPECT_EQ(raw.substr(0, head.size() + 5), head + "800\r\n");
  EXPECT_EQ(raw.substr(raw.size() - 7), "\r\n0\r\n\r\n");
  EXPECT_EQ(response->body, manyListing_);

  // The connection carries on after the last chunk.
  ASSERT_TRUE(client.send(get("/small/")));
  auto next = client.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, smallListing_);

  // HTTP/1.0 has no chunked coding and no length is declared, so only the close marks the end; a
  // request for keep-alive can't be granted here.
  for (std::string_view fields : {"", "Connection: keep-alive\r\n"}) {
    SCOPED_TRACE(fields);
    TestClient old(server_.port());
    ASSERT_TRUE(old.send("GET /many/ HTTP/1.0\r\n" + std::string(fields) + "\r\n"));
    EXPECT_EQ(maskDate(old.readUntilClose()), listingHead("HTTP/1.0", "") + manyListing_);
    EXPECT_TRUE(old.closedByPeer());
  }
}

TEST_F(ListingsOverTheWire, AnswersDirectoriesWithTheExactBytes) {
  struct Case {
    const char* name;
    std::string request;
    std::string expected;  // Date masked
    bool bodyless = false;
  };
  const std::string smallLength = "Content-Length: " + std::to_string(smallListing_.size()) + "\r\n";
  const std::string rootListing = "<pre>\n" + link("docs/", "docs/") + link("many/", "many/") +
                                  link("small/", "small/") + "</pre>\n";
  // The redirect targets are relative to the requested path: "small/" from /small leads to
  // /small/, and "../b.css" from /small/b.css/ leads to /small/b.css. A query is carried over. The
  // empty listing is 6 plus 7 bytes, hence 13, and HEAD of the large listing declares neither a
  // length nor chunking.
  const Case cases[] = {
      {"small listing with a length", get("/small/"), listingHead("HTTP/1.1", smallLength) + smallListing_},
      {"the root", get("/"),
       listingHead("HTTP/1.1", "Content-Length: " + std::to_string(rootListing.size()) + "\r\n") + rootListing},
      {"an empty directory", get("/small/A/"), listingHead("HTTP/1.1", "Content-Length: 13\r\n") + "<pre>\n</pre>\n"},
      {"HEAD of a small listing", "HEAD /small/ HTTP/1.1\r\nHost: t\r\n\r\n", listingHead("HTTP/1.1", smallLength),
       true},
      {"HEAD of a large listing", "HEAD /many/ HTTP/1.1\r\nHost: t\r\n\r\n", listingHead("HTTP/1.1", ""), true},
      {"a range is not honoured", get("/small/", "Range: bytes=0-3\r\n"),
       listingHead("HTTP/1.1", smallLength) + smallListing_},
      // The test comes before the validator is set, so the 304 carries none.
      {"not modified", get("/small/", "If-Modified-Since: " + std::string(fixedDate) + "\r\n"),
       "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n", true},
      {"modified since", get("/small/", "If-Modified-Since: Thu, 02 Jan 2020 03:04:04 GMT\r\n"),
       listingHead("HTTP/1.1", smallLength) + smallListing_},
      {"index page", get("/docs/"),
       "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 11\r\nContent-Type: text/html; "
       "charset=utf-8\r\nLast-Modified: " +
           std::string(fixedDate) + "\r\nDate: <date>\r\n\r\n<p>docs</p>"},
      {"directory without its slash", get("/small"), redirectTo("small/")},
      {"directory without its slash, with a query", get("/small/A?a=1"), redirectTo("A/?a=1")},
      {"file with a slash", get("/small/b.css/"), redirectTo("../b.css")},
      {"index page by name", get("/docs/index.html?v=2"), redirectTo("./?v=2")},
      {"index page by name with a slash", get("/docs/index.html/"), redirectTo("../index.html")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roundTrip(c.request, c.bodyless), c.expected);
  }
}

}  // namespace
}  // namespace site::testing
