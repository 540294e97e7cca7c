#include "server/transport/connection_fate.hpp"

#include <gtest/gtest.h>

namespace site {
namespace {

TEST(ConnectionFate, FollowsTheFactsOfTheExchange) {
  using enum ConnectionFate;
  struct Case {
    const char* name;
    ExchangeFacts facts;
    ConnectionFate fate;
  } cases[] = {
      {"nothing against it", {}, reuse},
      {"a refused head", {.headRefused = true}, close},
      {"a head too large", {.headRefused = true, .headTooLarge = true}, halfCloseThenClose},
      {"a head in doubt", {.headInDoubt = true}, close},
      {"the request ends the connection", {.requestEndsConnection = true}, close},
      {"the handler failed", {.handlerFailed = true}, close},
      {"the handler closes", {.handlerCloses = true}, close},
      {"a body that the close ends", {.bodyEndsWithClose = true}, close},
      {"a length not met", {.lengthUnmet = true}, close},
      {"a failed write", {.writeFailed = true}, close},
      {"a body held back for a continue", {.bodyAwaitsContinue = true}, close},
      {"an unreadable body", {.bodyUnreadable = true}, close},
      {"an abandoned body", {.bodyAbandoned = true}, halfCloseThenClose},
      {"an abandoned body of a closing request", {.requestEndsConnection = true, .bodyAbandoned = true},
       halfCloseThenClose},
      // The client that was told no has no answer of interest to lose.
      {"a refused expectation over an abandoned body", {.expectationRefused = true, .bodyAbandoned = true}, close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connectionFate(c.facts), c.fate);
  }
}

}  // namespace
}  // namespace site
