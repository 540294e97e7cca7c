#include "server/http/request_target.hpp"

#include <gtest/gtest.h>

#include <string>

#include "server/http/percent_encoding.hpp"
#include "tests/http/url_parts_text.hpp"

namespace site {
namespace {

using namespace std::string_literals;
using testing::describe;

struct AcceptedCase {
  const char* name;
  std::string target;
  UrlParts expected;
};

class AcceptedTarget : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedTarget, SplitsIntoParts) {
  const AcceptedCase& c = GetParam();
  UrlParts parts;
  ASSERT_TRUE(parseRequestTarget(c.target, parts));
  EXPECT_EQ(describe(parts), describe(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, AcceptedTarget,
    ::testing::Values(
        AcceptedCase{"Root", "/", {.path = "/"}},
        AcceptedCase{"PlainFile", "/assets/app.3f9a1c.js", {.path = "/assets/app.3f9a1c.js"}},
        AcceptedCase{"EscapedSlashKeepsRawPath", "/a%2Fb", {.path = "/a/b", .rawPath = "/a%2Fb"}},
        AcceptedCase{"CanonicalEscapesLeaveNoRawPath", "/caf%C3%A9", {.path = "/caf\xC3\xA9"}},
        AcceptedCase{"LowerCaseDigitsKeepRawPath", "/caf%c3%a9",
                     {.path = "/caf\xC3\xA9", .rawPath = "/caf%c3%a9"}},
        AcceptedCase{"PlusStaysPlus", "/a+b", {.path = "/a+b"}},
        AcceptedCase{"EscapedDotsDecode", "/%2e%2e/etc", {.path = "/../etc", .rawPath = "/%2e%2e/etc"}},
        AcceptedCase{"HashIsAPathByte", "/a#b", {.path = "/a#b", .rawPath = "/a#b"}},
        AcceptedCase{"EscapedNulIsKept", "/a%00b", {.path = "/a\0b"s}},
        AcceptedCase{"NonAsciiBytesAsSent", "/\x80\xff", {.path = "/\x80\xff", .rawPath = "/\x80\xff"}},
        AcceptedCase{"DoubleSlashWithoutSchemeIsAPath", "//a/b", {.path = "//a/b"}},
        AcceptedCase{"ColonInsidePath", "/a:b", {.path = "/a:b"}},
        AcceptedCase{"Asterisk", "*", {.path = "*"}},
        AcceptedCase{"QueryAfterFirstQuestionMark", "/x?a=1?b", {.path = "/x", .hasQuery = true, .rawQuery = "a=1?b"}},
        AcceptedCase{"LoneQuestionMark", "/x?", {.path = "/x", .hasQuery = true}},
        AcceptedCase{"QueryIsNotDecoded", "/x?%zz#f", {.path = "/x", .hasQuery = true, .rawQuery = "%zz#f"}},
        AcceptedCase{"AbsoluteWithUserInfo", "HTTP://Us%65r:p%20w@Example.com:8080/p",
                     {.scheme = "http",
                      .hasUserInfo = true,
                      .userName = "User",
                      .hasPassword = true,
                      .password = "p w",
                      .host = "Example.com:8080",
                      .path = "/p"}},
        AcceptedCase{"EmptyPassword", "http://u:@h/", {.scheme = "http", .hasUserInfo = true, .userName = "u",
                                                       .hasPassword = true, .host = "h", .path = "/"}},
        AcceptedCase{"HostAfterLastAt", "http://a@b@h/",
                     {.scheme = "http", .hasUserInfo = true, .userName = "a@b", .host = "h", .path = "/"}},
        AcceptedCase{"AuthorityWithoutPath", "http://h", {.scheme = "http", .host = "h"}},
        AcceptedCase{"EmptyPort", "http://h:/", {.scheme = "http", .host = "h:", .path = "/"}},
        AcceptedCase{"NonAsciiHostEscape", "http://%C3%A9.example/", {.scheme = "http", .host = "\xC3\xA9.example", .path = "/"}},
        AcceptedCase{"BracketedHostAndPort", "http://[::1]:80/", {.scheme = "http", .host = "[::1]:80", .path = "/"}},
        AcceptedCase{"ZoneIsDecoded", "http://[fe80::1%25%65th0]:8/",
                     {.scheme = "http", .host = "[fe80::1%eth0]:8", .path = "/"}},
        AcceptedCase{"ZoneMayHoldEscapedSpace", "http://[fe80::1%25a%20b]/",
                     {.scheme = "http", .host = "[fe80::1%a b]", .path = "/"}},
        AcceptedCase{"SingleSlashMeansNoAuthority", "http:/a", {.scheme = "http", .noAuthority = true, .path = "/a"}},
        AcceptedCase{"OpaqueAfterScheme", "http:x?q", {.scheme = "http", .opaque = "x", .hasQuery = true, .rawQuery = "q"}},
        AcceptedCase{"SchemeAlone", "a+b.c-d:", {.scheme = "a+b.c-d"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseRequestTarget, RejectsMalformedTargets) {
  const std::string rejected[] = {
      "",
      "/a\x01"s,
      "/a\0b"s,
      "/a\x7f",
      "/x?a\tb",               // control bytes count in the query too
      ":x",                    // colon as the first byte
      "index.html",            // neither scheme nor leading slash
      "1a:/b",                 // a scheme cannot start with a digit
      "/%4", "/%", "/%zz", "/a%g0",
      "http://h/%zz",
      "http://h:8x/", "http://h:-1/",
      "http://[::1/", "http://[::1]x/", "http://[::1]:8a/",
      "http://h%41/",          // only non-ASCII bytes may be escaped in a host
      "http://h%/",
      "http://a b/", "http://h{/", "http://h|/",
      "http://[fe80::1%25%2F]/",  // "/" is no host byte, not even in a zone
      "http://[fe80::1%25%C3]/",
      "http://[fe80::1%25%zz]/",
      "http://[fe80::1%25a{]/",
      "http://u{@h/", "http://\xC3\xA9@h/", "http://u%zz@h/", "http://u:p%@h/",
      // Bad escapes after more literal bytes than the escapes would have
      // shortened the text by: nothing may be written past the decoded size.
      "/aaaaaaaaaa%%%%",
      "/" + std::string(100, 'a') + std::string(40, '%'),
      "/" + std::string(100, 'a') + "%zz%zz%zz%zz%zz%zz%zz%zz%zz",
      "http://" + std::string(100, 'h') + std::string(40, '%') + "/",
      "http://" + std::string(100, 'u') + std::string(40, '%') + "@h/",
  };
  for (const std::string& target : rejected) {
    SCOPED_TRACE(testing::escapedBytes(target));
    UrlParts parts;
    EXPECT_FALSE(parseRequestTarget(target, parts));
  }
}

TEST(ParseRequestTarget, EveryByteDecodesAndKeepsRawPathOnlyWhenNotCanonical) {
  for (int value = 0; value < 256; ++value) {
    const auto byte = static_cast<unsigned char>(value);
    const std::string decoded = "/"s + static_cast<char>(byte);
    const bool isLiteral = site::isLiteral(byte, UrlMode::path);
    SCOPED_TRACE(value);

    char upper[4], lower[4];
    std::snprintf(upper, sizeof upper, "%%%02X", value);
    std::snprintf(lower, sizeof lower, "%%%02x", value);
    UrlParts parts;
    ASSERT_TRUE(parseRequestTarget("/"s + upper, parts));
    EXPECT_EQ(parts.path, decoded);
    EXPECT_EQ(parts.rawPath.empty(), !isLiteral);
    ASSERT_TRUE(parseRequestTarget("/"s + lower, parts));
    EXPECT_EQ(parts.path, decoded);
    const bool hasLetterDigit = std::string_view(upper) != std::string_view(lower);
    EXPECT_EQ(parts.rawPath.empty(), !isLiteral && !hasLetterDigit);

    const bool canStandLiterally = value >= 0x20 && value != 0x7F && byte != '?' && byte != '%';
    if (!canStandLiterally) continue;
    ASSERT_TRUE(parseRequestTarget(decoded, parts));
    EXPECT_EQ(parts.path, decoded);
    EXPECT_EQ(parts.rawPath.empty(), isLiteral);
  }
}

TEST(ParseRequestTarget, ReusedRecordKeepsNothingOfTheLastTarget) {
  UrlParts parts;
  ASSERT_TRUE(parseRequestTarget("HTTP://u:p@h:1/a%2Fb?q", parts));
  ASSERT_TRUE(parseRequestTarget("/y", parts));
  EXPECT_EQ(describe(parts), describe(UrlParts{.path = "/y"}));
  ASSERT_FALSE(parseRequestTarget("/%zz", parts));
  ASSERT_TRUE(parseRequestTarget("*", parts));
  EXPECT_EQ(describe(parts), describe(UrlParts{.path = "*"}));
}

TEST(ParseRequestTarget, LongTargetIsHandledInOnePass) {
  std::string target = "/";
  for (int i = 0; i < 200000; ++i) target += "%2F.";
  UrlParts parts;
  ASSERT_TRUE(parseRequestTarget(target, parts));
  EXPECT_EQ(parts.path.size(), 1 + 2 * 200000u);
  EXPECT_EQ(parts.rawPath, target);
}

struct AuthorityCase {
  const char* name;
  std::string target;
  UrlParts expected;
};

TEST(ParseAuthorityTarget, ReadsTheTargetAsAnAuthority) {
  const AuthorityCase cases[] = {
      {"HostAndPort", "h:443", {.host = "h:443"}},
      {"Bracketed", "[::1]:443", {.host = "[::1]:443"}},
      {"UserInfo", "u:p@h:443", {.hasUserInfo = true, .userName = "u", .hasPassword = true, .password = "p", .host = "h:443"}},
      {"SchemeLikeHost", "http:", {.host = "http:"}},
      {"PathAfterAuthority", "h:443/x", {.host = "h:443", .path = "/x"}},
      {"Query", "h:443?x", {.host = "h:443", .hasQuery = true, .rawQuery = "x"}},
  };
  for (const AuthorityCase& c : cases) {
    SCOPED_TRACE(c.name);
    UrlParts parts;
    ASSERT_TRUE(parseAuthorityTarget(c.target, parts));
    EXPECT_EQ(describe(parts), describe(c.expected));
  }
}

TEST(ParseAuthorityTarget, RejectsWhatAnAuthorityCannotBe) {
  for (const std::string& target : {""s, "h:44x"s, "h\x01:1"s, "[::1"s, "h{:1"s, "u{@h:1"s}) {
    SCOPED_TRACE(testing::escapedBytes(target));
    UrlParts parts;
    EXPECT_FALSE(parseAuthorityTarget(target, parts));
  }
}

}  // namespace
}  // namespace site
