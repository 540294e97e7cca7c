/*
 * Sends raw request bytes to a running server over loopback and compares the whole answer, byte
 * for byte with the date masked, for targets that are redirected, dispatched or refused. Each test
 * fills a table of cases and hands them one at a time to check, which opens a connection of its
 * own, so no case depends on what another left behind. After the answer, check also proves the
 * state of the connection: either the peer has closed it, or a second request on it is answered
 * properly. The traversal tests use the same fixture with targets that aim at the secret file
 * beside the root.
 */
#include "server/routing/route_table.hpp"

#include <string>

#include <gtest/gtest.h>

#include "tests/end_to_end/site_end_to_end.hpp"

namespace site::testing {
namespace {

struct WireCase {
  const char* name;
  std::string request;
  std::string expected;  // Date masked
  bool closes = false;   // the server ends the connection after the answer
  // Set for the HEAD cases, whose expected answer ends with the empty line after the fields; check
  // passes it on to readResponse.
  bool bodyless = false;
};

class RoutingOverTheWire : public SiteTest {
 protected:
  void SetUp() override {
    // check asks for this file in its follow-up request, so it must exist with exactly this
    // content in each test built on the fixture.
    put("a/inside.css", "inside");
    put("a/b", "file b");
  }

  void check(const WireCase& c) {
    SCOPED_TRACE(c.name);
    TestClient client(server_.port());
    // A failed ASSERT leaves only this helper, not the test, so the caller's loop still goes on to
    // the next case.
    ASSERT_TRUE(client.send(c.request));
    auto response = client.readResponse(c.bodyless);
    ASSERT_TRUE(response);
    EXPECT_EQ(maskDate(response->raw), c.expected) << escapeBytes(response->raw);
    // Independent of the expected text: if the comparison above fails, this still tells whether
    // the secret file's bytes were in the answer.
    EXPECT_EQ(response->raw.find(secretBytes), std::string::npos);
    if (c.closes) {
      EXPECT_TRUE(client.closedByPeer());
    } else {
      // Still open and nothing stray after the answer: the next request is
      // answered on its own.
      ASSERT_TRUE(client.send(get("/a/inside.css")));
      auto next = client.readResponse();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "inside");
    }
  }
};

TEST_F(RoutingOverTheWire, RedirectsToTheCanonicalLocation) {
  // The path is decoded, cleaned and escaped anew, while the query is carried over as sent:
  // "/a//!b" becomes "/a/%21b", but "x=%20y" keeps its escape. Only the HTTP/1.0 case ends the
  // connection. The POST case must leave it usable, so its three body bytes may not be taken for
  // the start of the next request.
  const WireCase cases[] = {
      {"query kept verbatim", get("/a//b?x=%20y"), redirectTo("/a/b?x=%20y")},
      {"lone question mark kept", get("/a//b?"), redirectTo("/a/b?")},
      {"encoded slashes are not preserved", get("/a%2F%2Fb"), redirectTo("/a/b")},
      {"encoded dots resolve like literal ones", get("/%2e%2e/etc"), redirectTo("/etc")},
      {"trailing slash kept", get("///x//"), redirectTo("/x/")},
      {"cleaned path escaped canonically", get("/a//!b"), redirectTo("/a/%21b")},
      {"absolute form keeps scheme and host", get("http://h:8/a//b"), redirectTo("http://h:8/a/b")},
      {"absolute form without a path", get("http://h:8"), redirectTo("http://h:8/")},
      {"opaque target", get("mailto:x"), redirectTo("mailto:x")},
      {"asterisk with GET", get("*"), redirectTo("/%2A")},
      {"authority of CONNECT", "CONNECT h:443 HTTP/1.1\r\n\r\n", redirectTo("//h:443/")},
      {"POST is redirected alike", "POST //a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc", redirectTo("/a")},
      {"HEAD gets the same redirect without a length", "HEAD //a HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /a\r\nDate: <date>\r\n\r\n", false, true},
      {"HTTP/1.0 gets a 1.0 status line and the close", "GET //a HTTP/1.0\r\n\r\n", redirectTo("/a", "HTTP/1.0"),
       true},
  };
  for (const WireCase& c : cases) check(c);
}

TEST_F(RoutingOverTheWire, DispatchesCanonicalPaths) {
  // "/%2A" is already canonical, so it is looked up as a file named "*" and gives 404, whereas the
  // bare "*" above is redirected to it.
  const WireCase cases[] = {
      {"a canonical file", get("/a/b"),
       "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 6\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nLast-Modified: " +
           std::string(fixedDate) + "\r\nDate: <date>\r\n\r\nfile b"},
      {"the asterisk path once encoded", get("/%2A"), notFound()},
      {"the absolute form of a canonical path", get("http://h:8/a/b?q"),
       "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 6\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nLast-Modified: " +
           std::string(fixedDate) + "\r\nDate: <date>\r\n\r\nfile b"},
  };
  for (const WireCase& c : cases) check(c);
}

TEST_F(RoutingOverTheWire, RejectedTargetsGetThePlain400AndTheClose) {
  // The refusal carries neither Date nor X-Content-Type-Options, unlike plainError. The literals
  // are split after \x01 and \x7f because a hex escape takes every hex digit that follows, and the
  // "b" would become part of it.
  const WireCase cases[] = {
      {"bad escape", get("/%zz"), plainBadRequest(), true},
      {"cut escape", get("/%4"), plainBadRequest(), true},
      {"control byte", get("/a\x01" "b"), plainBadRequest(), true},
      {"tab", get("/a\tb"), plainBadRequest(), true},
      {"delete byte", get("/a\x7f" "b"), plainBadRequest(), true},
      {"unclosed IPv6 host", get("http://[::1/"), plainBadRequest(), true},
  };
  for (const WireCase& c : cases) check(c);
}

class TraversalOverTheWire : public RoutingOverTheWire {};

TEST_F(TraversalOverTheWire, NoTargetReachesTheFileOutsideTheRoot) {
  // In "/a/../../secret" the first ".." leaves "a" and the second stays at the root, which gives
  // "/secret". That target then answers 404, because the secret lies beside the root and not in
  // it. An encoded backslash is an ordinary name byte, so "..%5c..%5csecret" is one element and
  // nothing is cleaned.
  const WireCase cases[] = {
      {"dot dot", get("/../secret"), redirectTo("/secret")},
      {"literal dots below a directory", get("/a/../../secret"), redirectTo("/secret")},
      {"encoded dots", get("/%2e%2e/secret"), redirectTo("/secret")},
      {"encoded dots below a directory", get("/a/%2e%2e/%2e%2e/secret"), redirectTo("/secret")},
      {"encoded slash after the dots", get("/..%2fsecret"), redirectTo("/secret")},
      {"encoded slashes all the way", get("/%2F..%2F..%2Fsecret"), redirectTo("/secret")},
      {"double slash in front", get("//../secret"), redirectTo("/secret")},
      {"a NUL element cleaned away", get("/a%00/..%2f..%2fsecret"), redirectTo("/secret")},
      {"absolute form with dots", get("http://h/../secret"), redirectTo("http://h/secret")},
      {"absolute form with encoded dots", get("http://h/%2e%2e/%2e%2e/secret"), redirectTo("http://h/secret")},
      {"absolute form with an encoded slash", get("http://h/..%2f..%2fsecret"), redirectTo("http://h/secret")},
      {"the redirect's own target", get("/secret"), notFound()},
      {"the absolute redirect's own target", get("http://h/secret"), notFound()},
      {"backslashes are no separators", get("/a/..%5c..%5csecret"), notFound()},
      {"backslash at the root", get("/..%5csecret"), notFound()},
      {"a NUL byte in the name", get("/secret%00"),
       plainError(500, "Internal Server Error", "500 Internal Server Error")},
      {"a NUL byte before dots", get("/%00/../secret%00"),
       redirectTo("/secret%00")},
      {"HEAD of dot dot", "HEAD /../secret HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /secret\r\nDate: <date>\r\n\r\n", false, true},
  };
  for (const WireCase& c : cases) check(c);
}

}  // namespace
}  // namespace site::testing
