/*
 * Checks the HTTP date writer and parser against fixed values, against the C library and against
 * each other. Seconds since 1970 are the common measure: a count becomes a time point, the writer
 * turns that into text, and the parser has to lead back to the same count.
 */
#include "server/http/http_date.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdio>

namespace site {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

sys_seconds at(long long epochSeconds) { return sys_seconds(seconds(epochSeconds)); }

// An independent rendering through the C library, for comparison only.
std::string viaGmtime(long long epochSeconds) {
  // Spelled out because strftime would take the names from the current locale. gmtime_r counts
  // weekdays from Sunday and months from January, both from 0, so its fields index these arrays
  // directly; its years count from 1900.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(epochSeconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

TEST(FormatHttpDate, WritesImfFixdate) {
  EXPECT_EQ(formatHttpDate(at(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(at(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Second -1 belongs to day -1. A division that rounds towards zero would put it in day 0, that
  // is 1970.
  EXPECT_EQ(formatHttpDate(at(-1)), "Wed, 31 Dec 1969 23:59:59 GMT");
  // 2000 is divisible by 400 and so a leap year, unlike 1900.
  EXPECT_EQ(formatHttpDate(at(951782400)), "Tue, 29 Feb 2000 00:00:00 GMT");

  char out[httpDateLength + 1];
  // A mark just behind the 29 bytes shows whether this overload writes a terminating NUL or
  // anything else past them.
  out[httpDateLength] = '#';
  formatHttpDate(at(784111777), out);
  EXPECT_EQ(std::string_view(out, httpDateLength), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(out[httpDateLength], '#') << "wrote past 29 bytes";
}

TEST(FormatHttpDate, AgreesWithTheCLibraryFrom1601To2400) {
  // Steps of a little over a day walk through every weekday, month and clock.
  const long long first = -11644473600LL;  // 1601-01-01
  const long long last = 13569465600LL;    // 2400-01-01
  // Each step is 90007 seconds: the weekday moves on by one and the clock by 1 hour and 7 seconds,
  // which gives about 280000 dates. ASSERT ends the test at the first difference instead of
  // reporting thousands.
  for (long long t = first; t < last; t += 86400 + 3607) {
    ASSERT_EQ(formatHttpDate(at(t)), viaGmtime(t)) << t;
    ASSERT_EQ(parseHttpDate(formatHttpDate(at(t))), at(t)) << t;
  }
}

TEST(FormatHttpDate, ClampsYearsOutsideFourDigits) {
  // The extreme time points lie far outside the years 0000 to 9999, and a longer year would break
  // the fixed length of 29 bytes.
  EXPECT_EQ(formatHttpDate(sys_seconds::max()), "Fri, 31 Dec 9999 23:59:59 GMT");
  EXPECT_EQ(formatHttpDate(sys_seconds::min()), "Sat, 01 Jan 0000 00:00:00 GMT");
}

TEST(ParseHttpDate, ReadsTheThreeForms) {
  struct Case {
    const char* text;
    // Signed, since dates before 1970 are negative. As -1 is a valid result, the parser needs an
    // optional to report failure.
    long long expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 UTC", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Wed Dec 31 23:59:59 1969", -1},
      // Two-digit years: 69-99 are 19xx, 00-68 are 20xx.
      {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},
      {"Friday, 31-Dec-99 23:59:59 GMT", 946684799},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},
      // A day name that disagrees with the date is not held against it.
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
      // A leap second reads as the next minute's first second.
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseHttpDate(c.text);
    // Has to be an ASSERT: the next line dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->time_since_epoch().count(), c.expected);
  }
}

TEST(ParseHttpDate, RejectsAnythingElse) {
  // Most entries are a small step away from an accepted form. "UTC" passes only with the long day
  // name and two-digit year, second 60 passes but 61 does not, and the double blank of "Nov  6" is
  // allowed only before a single digit.
  const char* cases[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      " Sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 gmt",
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun,  06 Nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun 06 Nov 1994 08:49:37 GMT",
      "Sun, 30 Feb 1994 08:49:37 GMT",
      "Sun, 29 Feb 1900 08:49:37 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:61 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Nov +994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37 PST",
      "Sunday, 06-Nov-94 08:49:37",
      "Sun, 06-Nov-94 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun Nov   6 08:49:37 1994",
      "Sun Nov  16 08:49:37 1994",
      "Sun Nov  6 08:49:37 94",
      "Sun Nov  6 08:49:37 1994 GMT",
      "784111777",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseHttpDate(text).has_value());
  }
}

}  // namespace
}  // namespace site
