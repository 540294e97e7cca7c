/*
 * Checks how URL parts are written back as text. A table covers whole records, a byte sweep
 * compares the escaping of path, host and user info with literal sets listed here, and two round
 * trips run the writer against parseRequestTarget, once from path to text and back and once from
 * text to parts and back. The writer has two forms: one returns a string, the other takes a
 * storage string and returns a view.
 */
#include "server/routing/path_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "server/http/request_target.hpp"
#include "tests/http/url_parts_text.hpp"

namespace site {
namespace {

using namespace std::string_literals;

struct EscapeCase {
  // Also becomes the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Fields left out keep their defaults. Those named must follow the declaration order of
  // UrlParts, which is why noAuthority stands after host in the rows below.
  UrlParts parts;
  std::string expected;
};

class EscapeUrlPath : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeUrlPath, WritesTheParts) {
  EXPECT_EQ(escapeUrlPath(GetParam().parts), GetParam().expected);
}

// A raw path is reused only if it decodes to the path and holds no disallowed byte: "/a%2Fb"
// stands for "/a/b", but "/a%2F%2Fb" decodes to "/a//b" and is ignored. A colon before the first
// slash gets "./" in front, since "a:b" would otherwise read as scheme "a".
INSTANTIATE_TEST_SUITE_P(
    Parts, EscapeUrlPath,
    ::testing::Values(
        EscapeCase{"Root", {.path = "/"}, "/"},
        EscapeCase{"Empty", {}, ""},
        EscapeCase{"Asterisk", {.path = "*"}, "*"},
        EscapeCase{"SlashAsterisk", {.path = "/*"}, "/%2A"},
        EscapeCase{"Hash", {.path = "/a#b"}, "/a%23b"},
        EscapeCase{"NulAndHighBytes", {.path = "/\0\x7f\x80\xff"s}, "/%00%7F%80%FF"},
        EscapeCase{"LoneQuestionMark", {.path = "/x", .hasQuery = true}, "/x?"},
        EscapeCase{"QueryVerbatim", {.path = "/x", .hasQuery = true, .rawQuery = "a=%20 b"}, "/x?a=%20 b"},
        EscapeCase{"ColonBeforeFirstSlash", {.path = "a:b"}, "./a:b"},
        EscapeCase{"ColonAfterFirstSlash", {.path = "b/x:y"}, "b/x:y"},
        EscapeCase{"Space", {.path = "a b"}, "a%20b"},
        EscapeCase{"AbsoluteWithUserInfo",
                   {.scheme = "http", .hasUserInfo = true, .userName = "us er", .hasPassword = true,
                    .password = "p@s:s/", .host = "h:80", .path = "/a"},
                   "http://us%20er:p%40s%3As%2F@h:80/a"},
        EscapeCase{"UserWithoutPassword", {.scheme = "http", .hasUserInfo = true, .userName = "u", .host = "h"},
                   "http://u@h"},
        EscapeCase{"EmptyUserInfo", {.hasUserInfo = true}, "//@"},
        EscapeCase{"HostOnly", {.scheme = "http", .host = "h"}, "http://h"},
        EscapeCase{"SchemeOnly", {.scheme = "http"}, "http:"},
        EscapeCase{"RelativePathAfterHost", {.host = "h", .path = "a"}, "//h/a"},
        EscapeCase{"HostModeLiterals", {.host = "[fe80::1%eth0]!\"<>", .path = "/"}, "//[fe80::1%25eth0]!\"<>/"},
        EscapeCase{"HostModeEscapes", {.host = "a b\xC3\xA9", .path = "/"}, "//a%20b%C3%A9/"},
        EscapeCase{"NoAuthority", {.scheme = "http", .noAuthority = true, .path = "/a"}, "http:/a"},
        EscapeCase{"NoAuthorityButHost", {.scheme = "http", .host = "h", .noAuthority = true, .path = "/a"},
                   "http://h/a"},
        EscapeCase{"OpaqueIgnoresPath", {.scheme = "http", .opaque = "x", .path = "/ignored"}, "http:x"},
        EscapeCase{"OpaqueWithQuery", {.scheme = "http", .opaque = "x", .hasQuery = true, .rawQuery = "q"},
                   "http:x?q"},
        EscapeCase{"RawPathReused", {.path = "/a/b", .rawPath = "/a%2Fb"}, "/a%2Fb"},
        EscapeCase{"RawPathWithLowerCaseDigitsReused", {.path = "/caf\xC3\xA9", .rawPath = "/caf%c3%a9"},
                   "/caf%c3%a9"},
        EscapeCase{"RawPathOfAnotherPathIgnored", {.path = "/a/b", .rawPath = "/a%2F%2Fb"}, "/a/b"},
        EscapeCase{"RawPathWithDisallowedByteIgnored", {.path = "/a#b", .rawPath = "/a#b"}, "/a%23b"},
        EscapeCase{"BadRawPathIgnored", {.path = "/a", .rawPath = "/a%"}, "/a"},
        EscapeCase{"ReusedRawPathGetsTheColonGuard", {.path = "a:b/", .rawPath = "a:b%2F"}, "./a:b%2F"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscapeUrlPathView, PlainPathIsReturnedWithoutCopy) {
  const UrlParts parts{.path = "/assets/app.3f9a1c.js"};
  std::string storage;
  const std::string_view written = escapeUrlPath(parts, storage);
  // The view points into parts.path here, so it is good only while parts lives; storage stays
  // empty because no text had to be built.
  EXPECT_EQ(written.data(), parts.path.data());
  EXPECT_EQ(written.size(), parts.path.size());
  EXPECT_TRUE(storage.empty());
}

// Each mode's literal set, written out independently of the implementation.
bool isListedLiteral(unsigned char byte, std::string_view marks) {
  // Spelled out as ASCII ranges, so a high byte such as 0xC3 counts as no letter, whatever the
  // locale.
  const bool isAlphanumeric = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                              (byte >= '0' && byte <= '9');
  return isAlphanumeric || (byte != 0 && marks.find(static_cast<char>(byte)) != std::string_view::npos);
}

TEST(EscapeUrlPathBytes, EveryByteIsLiteralOrUpperCaseEscapePerMode) {
  // The sets differ where a byte would act as a separator: "/" and "@" are literal in a path but
  // escaped in a host or user name, and ":" is escaped in a user name because it divides name from
  // password.
  const std::string_view pathMarks = "-._~$&+,;=:/@";
  const std::string_view hostMarks = "-._~$&+,;=:!'()*[]\"<>";
  const std::string_view userInfoMarks = "-._~$&+,;=";
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE(value);
    const auto byte = static_cast<unsigned char>(value);
    const std::string one(1, static_cast<char>(byte));
    // Room for the percent sign, two digits and the terminating NUL; value 255 gives "%FF".
    char escaped[4];
    std::snprintf(escaped, sizeof escaped, "%%%02X", value);

    // Takes the prefix by value so that it can be extended and returned. For "@" (64) the path
    // case gives "/@", while the user name case gives "//%40@".
    auto expect = [&](std::string prefix, std::string_view marks, std::string_view suffix) {
      prefix += isListedLiteral(byte, marks) ? one : std::string(escaped);
      prefix += suffix;
      return prefix;
    };
    EXPECT_EQ(escapeUrlPath(UrlParts{.path = "/" + one}), expect("/", pathMarks, ""));
    EXPECT_EQ(escapeUrlPath(UrlParts{.host = one}), expect("//", hostMarks, ""));
    EXPECT_EQ(escapeUrlPath(UrlParts{.hasUserInfo = true, .userName = one}), expect("//", userInfoMarks, "@"));
  }
}

TEST(EscapeUrlPathBytes, EveryPathParsesBackToItself) {
  std::string all;
  for (int value = 0; value < 256; ++value) all += static_cast<char>(value);
  for (int value = 0; value < 256; ++value) {
    // Puts the byte between two letters and then next to its neighbours in value order. A percent
    // sign is followed by "y" here, so left unescaped it would make a malformed escape.
    const std::string path = "/x" + std::string(1, static_cast<char>(value)) + "y/" + all;
    SCOPED_TRACE(value);
    const std::string written = escapeUrlPath(UrlParts{.path = path});
    UrlParts parsed;
    ASSERT_TRUE(parseRequestTarget(written, parsed));
    EXPECT_EQ(parsed.path, path);
    EXPECT_TRUE(parsed.rawPath.empty());  // what we write is the canonical escaping
  }
}

// Decoding alone would lose some of these spellings. "/a%2Fb" has the path "/a/b" and needs
// rawPath to come back, "/x?" needs hasQuery, and "http:/a" needs noAuthority to stay apart from a
// target with an empty host.
TEST(EscapeUrlPathRoundTrip, ParsedTargetsAreWrittenBackAsSent) {
  for (std::string_view target :
       {"/", "*", "/a%2Fb", "/caf%c3%a9", "/x?a=1?b", "/x?", "http:/a", "http:x?q", "http:", "http://h",
        "http://u:p%40@h:8/p?q", "http://u@h/", "http://[fe80::1%25eth0]:8/", "http://%C3%A9/", "/a:b"}) {
    SCOPED_TRACE(target);
    UrlParts parts;
    ASSERT_TRUE(parseRequestTarget(target, parts));
    EXPECT_EQ(escapeUrlPath(parts), target);
  }
}

}  // namespace
}  // namespace site
