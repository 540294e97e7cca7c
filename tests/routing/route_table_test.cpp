/*
 * Drives the route table with real request records and recording handlers. A path already in
 * canonical form goes to the first route whose prefix matches, or gets a 404 when none does; other
 * paths are answered with a 301 to the canonical form and reach no handler. The later tests check
 * the path functions behind that choice directly, then run the same list of odd paths through the
 * table to see that a clean-path handler receives a view into the request's own path.
 */
#include "server/routing/route_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/routing/path_text.hpp"

#include "server/http/request_target.hpp"
#include "server/http/url_parts.hpp"
#include "tests/support/test_support.hpp"

namespace site {
namespace {

using testing::RecordingSink;
using testing::runTask;

// Stands in for a site handler and notes what reached it. Its status of 299 differs from the
// table's own 301 and 404, so the status alone shows who answered.
class RecordingHandler : public RequestHandler {
 public:
  Task<void> handle(ResponseSink& sink, IncomingRequest& request) override {
    ++calls;
    // Kept for comparing addresses, to show that the request is passed on and not copied; it must
    // not be followed once the request is gone.
    lastRequest = &request;
    sink.writeStatus(299);
    co_return;
  }

  int calls = 0;
  const IncomingRequest* lastRequest = nullptr;
};

IncomingRequest requestFor(std::string_view method, std::string_view target) {
  IncomingRequest request;
  request.method = method;
  request.target = target;
  // CONNECT names a host and port, as in "h:443", which needs its own parser; a CONNECT target
  // that starts with a slash is parsed like the rest.
  const bool isAuthorityForm = method == "CONNECT" && !target.starts_with('/');
  const bool isParsed = isAuthorityForm ? parseAuthorityTarget(target, request.url)
                                        : parseRequestTarget(target, request.url);
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_TRUE(isParsed) << target;
  return request;
}

class RouteTableTest : public ::testing::Test {
 protected:
  RouteTableTest() { table.addPrefixRoute("/", site); }

  RecordingSink serve(IncomingRequest& request) {
    RecordingSink sink;
    // Runs the handler coroutine before the sink is returned, so the caller sees the finished
    // response.
    runTask(table.handle(sink, request));
    return sink;
  }

  // The table calls this very object, not a copy. Being declared first, it is also destroyed after
  // the table.
  RecordingHandler site;
  RouteTable table;
};

TEST_F(RouteTableTest, CanonicalPathsAreDispatchedUntouched) {
  for (std::string_view target : {"/", "/index.html", "/a/", "/%2A", "/a%2Fb", "/x?q=1"}) {
    SCOPED_TRACE(target);
    IncomingRequest request = requestFor("GET", target);
    const UrlParts before = request.url;
    // The counter runs on over the whole loop, so each target is judged by its increase.
    const int callsBefore = site.calls;
    RecordingSink sink = serve(request);
    EXPECT_EQ(site.calls, callsBefore + 1);
    EXPECT_EQ(site.lastRequest, &request);
    EXPECT_EQ(sink.status, 299);
    EXPECT_FALSE(sink.header().has("Location"));
    EXPECT_EQ(request.url.path, before.path);
  }
}

TEST_F(RouteTableTest, OtherPathsAreRedirectedToTheirCanonicalForm) {
  const struct {
    std::string_view method;
    std::string_view target;
    // The path is decoded, cleaned and escaped again: "/a%2F%2Fb" becomes "/a//b", then "/a/b". A
    // final slash survives only where the request ended in one, so "/a/b/.." gives "/a" but
    // "/a/b/../" gives "/a/". "h:443" has a host and an empty path, hence "//h:443/".
    std::string_view location;
  } cases[] = {
      {"GET", "//a", "/a"},
      {"HEAD", "//a", "/a"},
      {"DELETE", "//a", "/a"},
      {"GET", "/a//b/", "/a/b/"},
      {"GET", "///x//", "/x/"},
      {"GET", "/a/./b", "/a/b"},
      {"GET", "/a/.", "/a"},
      {"GET", "/a/b/..", "/a"},
      {"GET", "/a/b/../", "/a/"},
      {"GET", "/..", "/"},
      {"GET", "/../", "/"},
      {"GET", "/.", "/"},
      {"GET", "/./", "/"},
      {"GET", "/../etc", "/etc"},
      {"GET", "*", "/%2A"},
      {"GET", "/a%2F%2Fb", "/a/b"},           // the client's %2F form is not kept
      {"GET", "/%2e%2e/etc", "/etc"},
      {"GET", "/a//b?x=%20y", "/a/b?x=%20y"},  // query verbatim
      {"GET", "/a//b?", "/a/b?"},
      {"GET", "/a//!b", "/a/%21b"},
      {"GET", "/a//b%c3%a9", "/a/b%C3%A9"},
      {"GET", "HTTP://u:p@h:8//a", "http://u:p@h:8/a"},
      {"GET", "http://h/a//b", "http://h/a/b"},
      {"GET", "http://h", "http://h/"},
      {"GET", "http:x", "http:x"},             // opaque: the same answer again when followed
      {"GET", "http:/a/../b", "http:/b"},
      {"CONNECT", "h:443", "//h:443/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    IncomingRequest request = requestFor(c.method, c.target);
    RecordingSink sink = serve(request);
    EXPECT_EQ(sink.status, 301);
    EXPECT_EQ(sink.header().get("Location"), c.location);
    EXPECT_EQ(sink.header().count("Location"), 1u);
    EXPECT_TRUE(sink.body.empty());
  }
  // Checked once after the loop, as a single stray dispatch in any case would leave the counter
  // above zero.
  EXPECT_EQ(site.calls, 0);
}

TEST_F(RouteTableTest, EmptyPathIsRedirectedToRoot) {
  // Filled by no parser, so url.path stays empty, which differs from "/" and still calls for a
  // redirect.
  IncomingRequest request;
  RecordingSink sink = serve(request);
  EXPECT_EQ(sink.status, 301);
  EXPECT_EQ(sink.header().get("Location"), "/");
}

TEST_F(RouteTableTest, RedirectReplacesAnEarlierLocation) {
  IncomingRequest request = requestFor("GET", "//a");
  RecordingSink sink;
  // Two earlier values, so that replacing just the first would still leave a count of 2.
  sink.header().add("Location", "/old");
  sink.header().add("Location", "/older");
  runTask(table.handle(sink, request));
  EXPECT_EQ(sink.header().count("Location"), 1u);
  EXPECT_EQ(sink.header().get("Location"), "/a");
}

TEST(RouteTable, FirstMatchingPrefixWins) {
  RecordingHandler assets, rest;
  RouteTable table;
  table.addPrefixRoute("/assets/", assets);
  table.addPrefixRoute("/", rest);
  table.addPrefixRoute("/assets/x", rest);  // never reached: "/assets/" comes first
  for (std::string_view target : {"/assets/x", "/assets/"}) {
    IncomingRequest request = requestFor("GET", target);
    RecordingSink sink;
    runTask(table.handle(sink, request));
  }
  // Prefixes are compared as text, including their final slash. "/assets" and "/assetsx" do not
  // begin with "/assets/", so they fall through to "/", giving 2 calls for assets and 3 for rest.
  for (std::string_view target : {"/assets", "/assetsx", "/"}) {
    IncomingRequest request = requestFor("GET", target);
    RecordingSink sink;
    runTask(table.handle(sink, request));
  }
  EXPECT_EQ(assets.calls, 2);
  EXPECT_EQ(rest.calls, 3);
}

TEST(RouteTable, PathThatMatchesNoRouteGetsNotFound) {
  RecordingHandler docs;
  RouteTable table;
  table.addPrefixRoute("/docs/", docs);
  IncomingRequest request = requestFor("GET", "/other");
  RecordingSink sink;
  runTask(table.handle(sink, request));
  EXPECT_EQ(docs.calls, 0);
  EXPECT_EQ(sink.status, 404);
  EXPECT_EQ(sink.body, "404 page not found\n");
  EXPECT_EQ(sink.header().get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(CanonicalPath, CleansAndKeepsARequestedTrailingSlash) {
  const struct {
    std::string_view path;
    std::string_view canonical;
  } cases[] = {
      {"", "/"},          {"/", "/"},         {"*", "/*"},          {"a/", "/a/"},
      {"a/..", "/"},      {"/a/b/../", "/a/"}, {"/a/.", "/a"},      {"/a/b/..", "/a"},
      {"/a//", "/a/"},    {"/a/./", "/a/"},   {"/a//b//", "/a/b/"}, {"/../", "/"},
      {"/index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(canonicalPath(c.path), c.canonical);
  }
}

// Every string of up to six bytes over slashes, dots, a letter and a NUL
// byte, and some longer odd ones: the fast test agrees with the canonical
// form itself.
std::vector<std::string> oddPaths() {
  std::vector<std::string> paths{"",
                                 "*",
                                 "/",
                                 "//",
                                 "/a//b",
                                 "/a/./b",
                                 "/a/../b",
                                 "/a/..",
                                 "/a/.",
                                 "/.../x",
                                 "/.a/..b/",
                                 "/a/b/",
                                 "/a/b//",
                                 "a/b",
                                 std::string("/a\0b", 4),
                                 "/caf\xc3\xa9/\xff\xfe",
                                 "/a%2Fb",
                                 "/a/b?c",
                                 "/index.html",
                                 "/docs/index.html/",
                                 "/a-very-long-directory-name/and/a-long-file-name.html",
                                 "/a-very-long-directory-name//and/./x/../y/"};
  // The length is given because a plain C string would end at the NUL and drop it from the
  // alphabet.
  const std::string alphabet("/.a\0", 4);
  std::vector<std::string> level{""};
  // Each round appends every letter of the alphabet to the strings of the round before, giving 4,
  // 16, 64 and so on up to 4096, or 5460 strings in all. Some repeat entries listed above, which
  // does no harm.
  for (int length = 1; length <= 6; ++length) {
    std::vector<std::string> next;
    for (const std::string& path : level)
      for (char c : alphabet) next.push_back(path + c);
    // Copied into paths first, because the next line moves the strings out of next.
    paths.insert(paths.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return paths;
}

TEST(CanonicalPath, FastTestAgreesWithTheCanonicalForm) {
  for (const std::string& path : oddPaths()) {
    SCOPED_TRACE(::testing::PrintToString(path));
    // A path is canonical exactly when canonicalPath leaves it unchanged; the quick test must say
    // the same without false answers either way.
    EXPECT_EQ(isCanonicalPath(path), canonicalPath(path) == path);
  }
}

// Takes the clean path the table hands over.
class CleanPathRecorder : public CleanPathHandler {
 public:
  Task<void> handle(ResponseSink& sink, IncomingRequest&) override {
    // Counts calls through the ordinary entry point, which the table is expected to bypass for
    // this kind of handler.
    ++plainCalls;
    sink.writeStatus(298);
    co_return;
  }
  Task<void> handleCleanPath(ResponseSink& sink, IncomingRequest&, std::string_view cleanPath) override {
    cleanPaths.push_back(cleanPath);
    sink.writeStatus(299);
    co_return;
  }

  int plainCalls = 0;
  // Views, not copies, so that the test can compare addresses; they hold only as long as the
  // request they point into.
  std::vector<std::string_view> cleanPaths;
};

// The handed-over path is the one the handler would make itself: the
// request path with "/" in front when it lacks one, cleaned. Paths the
// table redirects reach no handler.
TEST(RouteTable, HandsOverWhatCleaningTheRequestPathGives) {
  CleanPathRecorder handler;
  RouteTable table;
  table.addPrefixRoute("/", handler);
  for (const std::string& path : oddPaths()) {
    SCOPED_TRACE(::testing::PrintToString(path));
    IncomingRequest request;
    // Set directly instead of through the parser, so NULs, high bytes and relative paths arrive
    // exactly as listed.
    request.url.path = path;
    RecordingSink sink;
    // The views left from the round before point into a request that no longer exists, so they are
    // dropped before the next one is served.
    handler.cleanPaths.clear();
    runTask(table.handle(sink, request));
    EXPECT_EQ(handler.plainCalls, 0);
    if (canonicalPath(path) != path) {
      EXPECT_EQ(sink.status, 301);
      EXPECT_TRUE(handler.cleanPaths.empty());
      continue;
    }
    // Fatal on purpose, since front() on an empty vector is undefined.
    ASSERT_EQ(handler.cleanPaths.size(), 1u);
    const std::string_view given = handler.cleanPaths.front();
    EXPECT_EQ(given, lexicalClean(path.starts_with('/') ? path : "/" + path));
    // A view of the request's own path, which outlives the handler.
    EXPECT_EQ(given.data(), request.url.path.data());
    // Handing over the clean path must leave the request as it was, even where the two differ.
    EXPECT_EQ(request.url.path, path);
  }
}

}  // namespace
}  // namespace site
