#include "server/http/header_map.hpp"

#include <gtest/gtest.h>

#include <string>

namespace site {
namespace {

TEST(CanonicalHeaderKey, CapitalisesAfterHyphensAndLeavesNonTokensAlone) {
  EXPECT_EQ(canonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(canonicalHeaderKey("etag"), "Etag");
  // A blank is no token byte, so the name comes back as it was given.
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
  EXPECT_EQ(canonicalHeaderKey("a--b"), "A--B");
}

TEST(HeaderMap, SetReplacesAllValuesAndKeepsThePlaceOfTheFirst) {
  HeaderMap map;
  map.add("A", "1");
  map.add("B", "2");
  map.add("A", "3");
  EXPECT_EQ(map.count("A"), 2u);
  // Leaves A: 4 and B: 2; the later A is dropped, hence two fields.
  map.set("A", "4");
  ASSERT_EQ(map.fields().size(), 2u);
  EXPECT_EQ(map.fields()[0].name, "A");
  EXPECT_EQ(map.get("A"), "4");
  map.remove("A");
  EXPECT_FALSE(map.has("A"));
  EXPECT_EQ(map.get("B"), "2");
}

// Strings of removed fields are reused: a value that fits, a longer one that
// does not, and a value taken from the map itself all come out whole.
TEST(HeaderMap, ReusedStringsTakeEveryValueWhole) {
  HeaderMap map;
  const std::string longValue(300, 'v');
  for (std::string_view value : {"x", "a longer value of some thirty bytes", "", "mid-size value"}) {
    map.clear();
    map.add("Name", longValue);
    map.set("Other", value);
    map.set("Name", value);
    EXPECT_EQ(map.get("Name"), value);
    EXPECT_EQ(map.get("Other"), value);
  }
  map.set("Self", "0123456789abcdefghij");
  map.set("Self", map.get("Self").substr(3));
  EXPECT_EQ(map.get("Self"), "3456789abcdefghij");
}

}  // namespace
}  // namespace site
