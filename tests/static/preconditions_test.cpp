/*
 * Checks how conditional request fields are judged against a response's entity tag and
 * modification time. The single evaluators answer ignored, holds or fails; the tag ones read the
 * Etag already set on the sink, and the date ones compare the field with a given time. The
 * combined evaluation walks these conditions in a fixed order and either sends 304 or 412 or
 * leaves the request unanswered, with the Range value that still applies. The validators must
 * therefore be on the sink before a condition is evaluated. Most tests run a table of cases.
 */
#include "server/static/preconditions.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "server/http/http_date.hpp"
#include "tests/support/test_support.hpp"

namespace site {
namespace {

using namespace std::chrono_literals;
using Fields = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// 2021-06-01 10:00:00.700 UTC
constexpr Instant modTime = Instant(1622541600s + 700ms);
// The same moment without its 700 ms, since an HTTP date has no fractions. The next two constants
// lie one second to either side of it.
constexpr std::string_view modTimeText = "Tue, 01 Jun 2021 10:00:00 GMT";
constexpr std::string_view secondEarlier = "Tue, 01 Jun 2021 09:59:59 GMT";
constexpr std::string_view secondLater = "Tue, 01 Jun 2021 10:00:01 GMT";
constexpr std::string_view epochText = "Thu, 01 Jan 1970 00:00:00 GMT";

IncomingRequest makeRequest(std::string_view method, Fields fields) {
  IncomingRequest request;
  request.method = method;
  // Uses add rather than set, so a name given twice keeps both values in order; the case about the
  // first value depends on that.
  for (const auto& [name, value] : fields) request.header.add(name, value);
  return request;
}

// Turns an outcome into text so that a failed comparison prints a word. The switch has no default,
// which lets a compiler warn when an enumerator is added without a name here.
const char* outcomeName(ConditionOutcome outcome) {
  switch (outcome) {
    case ConditionOutcome::ignored:
      return "ignored";
    case ConditionOutcome::holds:
      return "holds";
    case ConditionOutcome::fails:
      return "fails";
  }
  return "?";
}

constexpr auto ignored = ConditionOutcome::ignored;
constexpr auto holds = ConditionOutcome::holds;
constexpr auto fails = ConditionOutcome::fails;

TEST(UnsetTime, ZeroInstantAndExactEpochOnly) {
  EXPECT_TRUE(isUnsetTime(zeroInstant));
  EXPECT_TRUE(isUnsetTime(Instant{}));
  // The comparison is exact: one nanosecond to either side of the epoch already counts as a real
  // time.
  EXPECT_FALSE(isUnsetTime(Instant(1ns)));
  EXPECT_FALSE(isUnsetTime(Instant(-1ns)));
}

TEST(PutLastModified, WritesWholeSecondsAndNothingForUnsetTimes) {
  testing::RecordingSink sink;
  putLastModified(sink, modTime);
  EXPECT_EQ(sink.header().get("Last-Modified"), modTimeText);

  for (Instant unset : {zeroInstant, Instant{}}) {
    testing::RecordingSink empty;
    putLastModified(empty, unset);
    EXPECT_FALSE(empty.header().has("Last-Modified"));
  }
  testing::RecordingSink justAfterEpoch;
  // Half a second past the epoch is a set time, so the field is written, and with the fraction
  // dropped it shows the epoch itself.
  putLastModified(justAfterEpoch, Instant(500ms));
  EXPECT_EQ(justAfterEpoch.header().get("Last-Modified"), epochText);
}

TEST(PutLastModified, WritesEachSecondRightWhenTimesAlternate) {
  // Files of different seconds one after another, and again: each answer
  // carries its own file's date, never the one written before it.
  const Instant times[] = {modTime, Instant(500ms), modTime + 300ms, modTime + 1s, modTime};
  for (Instant time : times) {
    testing::RecordingSink sink;
    putLastModified(sink, time);
    EXPECT_EQ(sink.header().get("Last-Modified"),
              formatHttpDate(std::chrono::floor<std::chrono::seconds>(time)));
  }
}

TEST(SendNotModified, DropsBodyFieldsAndKeepsLastModifiedWithoutEtag) {
  testing::RecordingSink sink;
  // The values do not matter, only which names are left. Fields that describe a body have to go
  // because a 304 has none.
  for (auto name : {"Content-Type", "Content-Length", "Content-Encoding", "Last-Modified", "Cache-Control"})
    sink.header().set(name, "x");
  sendNotModified(sink);
  EXPECT_EQ(sink.status, 304);
  EXPECT_FALSE(sink.header().has("Content-Type"));
  EXPECT_FALSE(sink.header().has("Content-Length"));
  EXPECT_FALSE(sink.header().has("Content-Encoding"));
  // Without an Etag this is the only validator on the answer, so it stays; the second half shows
  // it dropped once an Etag is there.
  EXPECT_TRUE(sink.header().has("Last-Modified"));
  EXPECT_TRUE(sink.header().has("Cache-Control"));

  testing::RecordingSink tagged;
  tagged.header().set("Etag", R"("v1")");
  tagged.header().set("Last-Modified", modTimeText);
  sendNotModified(tagged);
  EXPECT_FALSE(tagged.header().has("Last-Modified"));
}

// One field value judged twice, as If-Match and as If-None-Match. A match makes the first hold and
// the second fail.
struct TagCase {
  std::string_view value;
  std::string_view etag;  // the response's, usually absent
  ConditionOutcome ifMatch;
  ConditionOutcome ifNoneMatch;
};

TEST(EntityTagConditions, WalkTheListUntilAnswerOrMalformedElement) {
  // Empty list elements are skipped, so " , ,*" still reaches the star. An unquoted word ends the
  // walk, so in "bad, *" the star is never seen and nothing matches. Where one side is W/"a" and
  // the other "a", the strong comparison of If-Match finds no match while the weak one of
  // If-None-Match does, and both conditions fail.
  const TagCase cases[] = {
      {"", "", ignored, ignored},
      {"*", "", holds, fails},
      {" , ,*", "", holds, fails},
      {R"("a", *)", "", holds, fails},
      {R"(bad, *)", "", fails, holds},
      {R"("a")", "", fails, holds},
      {R"(W/"a")", "", fails, holds},
      {" , ", "", fails, holds},
      {R"("a")", R"("a")", holds, fails},
      {R"("b", "a")", R"("a")", holds, fails},
      {R"("b","a")", R"("a")", holds, fails},
      // Weak comparison for If-None-Match only.
      {R"(W/"a")", R"("a")", fails, fails},
      {R"("a")", R"(W/"a")", fails, fails},
      {R"("b")", R"("a")", fails, holds},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " against " + std::string(c.etag));
    testing::RecordingSink sink;
    // The sink plays the response: without this field there is no tag to match, and only a star
    // can.
    if (!c.etag.empty()) sink.header().set("Etag", c.etag);
    EXPECT_STREQ(outcomeName(evaluateIfMatch(sink, makeRequest("GET", {{"If-Match", c.value}}))),
                 outcomeName(c.ifMatch));
    EXPECT_STREQ(outcomeName(evaluateIfNoneMatch(sink, makeRequest("GET", {{"If-None-Match", c.value}}))),
                 outcomeName(c.ifNoneMatch));
  }
}

struct DateCase {
  const char* name;
  std::string_view method;
  std::string_view date;
  Instant time;
  ConditionOutcome ifModifiedSince;
  ConditionOutcome ifUnmodifiedSince;
};

TEST(DateConditions, CompareWholeSecondsAndIgnoreWhatTheyCannotUse) {
  // With its fraction, 10:00:00.700 would count as later than the date 10:00:00 and a current copy
  // would be sent again; whole seconds make the two equal. If-Modified-Since applies to GET and
  // HEAD only, while If-Unmodified-Since is judged for POST too. A date that does not parse or a
  // file time that is unset makes both ignored.
  const DateCase cases[] = {
      {"same second, fraction dropped", "GET", modTimeText, modTime, fails, holds},
      {"a second earlier", "GET", secondEarlier, modTime, holds, fails},
      {"a second later", "HEAD", secondLater, modTime, fails, holds},
      {"obsolete form", "GET", "Tuesday, 01-Jun-21 10:00:00 GMT", modTime, fails, holds},
      {"unparsable", "GET", "yesterday", modTime, ignored, ignored},
      {"empty", "GET", "", modTime, ignored, ignored},
      {"post", "POST", modTimeText, modTime, ignored, holds},
      {"post earlier", "POST", secondEarlier, modTime, ignored, fails},
      {"epoch time", "GET", epochText, Instant{}, ignored, ignored},
      {"zero instant", "GET", modTimeText, zeroInstant, ignored, ignored},
  };
  for (const DateCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(outcomeName(evaluateIfModifiedSince(makeRequest(c.method, {{"If-Modified-Since", c.date}}), c.time)),
                 outcomeName(c.ifModifiedSince));
    EXPECT_STREQ(
        outcomeName(evaluateIfUnmodifiedSince(makeRequest(c.method, {{"If-Unmodified-Since", c.date}}), c.time)),
        outcomeName(c.ifUnmodifiedSince));
  }
}

// Unlike If-Modified-Since, a date one second later than the file also fails, because only the
// same second will do. The epoch is compared here as an ordinary time and only zeroInstant is
// refused. An empty value counts as an absent field, a weak tag fails even against an identical
// one, and text behind the first tag is not looked at.
TEST(IfRange, TagNeedsStrongMatchDateNeedsTheSameSecond) {
  struct Case {
    const char* name;
    std::string_view method;
    std::string_view value;
    std::string_view etag;
    Instant time;
    ConditionOutcome expected;
  } cases[] = {
      {"absent", "GET", "", "", modTime, ignored},
      {"tag without response tag", "GET", R"("a")", "", modTime, fails},
      {"tag matching", "GET", R"("a" trailing)", R"("a")", modTime, holds},
      {"weak tag never matches", "GET", R"(W/"a")", R"(W/"a")", modTime, fails},
      {"same second", "HEAD", modTimeText, "", modTime, holds},
      {"a second later", "GET", secondLater, "", modTime, fails},
      {"a second earlier", "GET", secondEarlier, "", modTime, fails},
      {"epoch is a real time here", "GET", epochText, "", Instant{}, holds},
      {"zero instant", "GET", epochText, "", zeroInstant, fails},
      {"unparsable", "GET", "soon", "", modTime, fails},
      {"post", "POST", R"("a")", "", modTime, ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingSink sink;
    if (!c.etag.empty()) sink.header().set("Etag", c.etag);
    EXPECT_STREQ(outcomeName(evaluateIfRange(sink, makeRequest(c.method, {{"If-Range", c.value}}), c.time)),
                 outcomeName(c.expected));
  }
}

TEST(EvaluatePreconditions, AnswersInTheOrderOfTheConditions) {
  // The order shows where two fields would disagree. If-Match with a star holds, so an
  // If-Unmodified-Since date that alone gives 412 is skipped; an If-None-Match tag that does not
  // match likewise skips an If-Modified-Since that alone gives 304. A failed If-None-Match is 304
  // for GET and HEAD and 412 otherwise, and "get" is not GET because methods are case-sensitive.
  struct Case {
    const char* name;
    std::string_view method;
    Fields fields;
    int status;  // 0: not answered
    // What is left of the Range field. A failed If-Range empties it without answering the request,
    // so the whole file would follow.
    std::string_view range;
  } cases[] = {
      {"no fields", "GET", {}, 0, ""},
      {"range passes through", "GET", {{"Range", "bytes=0-1"}}, 0, "bytes=0-1"},
      {"if-match tag", "GET", {{"If-Match", R"("a")"}}, 412, ""},
      {"if-match star skips if-unmodified-since",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", secondEarlier}},
       0,
       ""},
      {"if-unmodified-since fails", "PUT", {{"If-Unmodified-Since", secondEarlier}}, 412, ""},
      {"if-unmodified-since holds", "GET", {{"If-Unmodified-Since", modTimeText}}, 0, ""},
      {"if-none-match star get", "GET", {{"If-None-Match", "*"}}, 304, ""},
      {"if-none-match star head", "HEAD", {{"If-None-Match", "*"}}, 304, ""},
      {"if-none-match star post", "POST", {{"If-None-Match", "*"}}, 412, ""},
      {"if-none-match star lowercase get", "get", {{"If-None-Match", "*"}}, 412, ""},
      {"if-none-match tag skips if-modified-since",
       "GET",
       {{"If-None-Match", R"("a")"}, {"If-Modified-Since", modTimeText}},
       0,
       ""},
      {"if-modified-since same second", "GET", {{"If-Modified-Since", modTimeText}}, 304, ""},
      {"if-modified-since earlier", "GET", {{"If-Modified-Since", secondEarlier}}, 0, ""},
      {"if-match before if-none-match",
       "GET",
       {{"If-Match", R"("a")"}, {"If-None-Match", "*"}},
       412,
       ""},
      {"if-range tag drops range", "GET", {{"Range", "bytes=0-1"}, {"If-Range", R"("a")"}}, 0, ""},
      {"if-range date keeps range",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", modTimeText}},
       0,
       "bytes=0-1"},
      {"if-range ignored for post",
       "POST",
       {{"Range", "bytes=0-1"}, {"If-Range", R"("a")"}},
       0,
       "bytes=0-1"},
      {"only the first value counts",
       "GET",
       {{"If-None-Match", R"("a")"}, {"If-None-Match", "*"}},
       0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingSink sink;
    // Set before the evaluation, as a response would have it. No case sets an Etag, so a quoted
    // tag in a request never matches here.
    putLastModified(sink, modTime);
    IncomingRequest request = makeRequest(c.method, c.fields);
    PreconditionVerdict verdict = evaluatePreconditions(sink, request, modTime);
    EXPECT_EQ(verdict.answered, c.status != 0);
    // An unanswered request leaves the sink's status at 0, which is why 0 can stand for "not
    // answered" in the table.
    EXPECT_EQ(sink.status, c.status);
    EXPECT_EQ(verdict.rangeValue, c.range);
    EXPECT_TRUE(sink.body.empty());
    // 304 and 412 answers keep the validator.
    EXPECT_EQ(sink.header().get("Last-Modified"), modTimeText);
    EXPECT_FALSE(sink.header().has("Content-Type"));
  }
}

}  // namespace
}  // namespace site
