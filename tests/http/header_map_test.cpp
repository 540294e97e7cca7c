/*
 * Checks that field names are brought to one spelling and that the map keeps its order while
 * values are added, replaced and removed.
 */
#include "server/http/header_map.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace site
