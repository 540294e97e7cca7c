/*
 * Checks `fateOf` against a table of inputs and expected fates, with no socket involved. Each row
 * gives a set of close reasons and three flags. With none set the connection is reused, a lone
 * reason or failure closes it, and `headTooLarge` or a body given up turns the result into a
 * half-close even when other reasons are present.
 */
#include "server/transport/connection_fate.hpp"

#include <gtest/gtest.h>

namespace site {
namespace {

TEST(ConnectionFate, FollowsItsPrecedence) {
  using enum ConnectionFate;
  using enum CloseReason;
  // Rows are filled by position, and the three neighbouring bools would swap without a compile
  // error. In "an unreadable body", `false, true, false` sets only `bodyFailed` and expects
  // `close`; moving the `true` one place left would mean `bodyGivenUp`, whose rows expect
  // `halfCloseThenClose`.
  struct Case {
    const char* name;
    CloseReasons reasons;
    bool bodyGivenUp;
    bool bodyFailed;
    bool writeFailed;
    ConnectionFate fate;
  } cases[] = {
      {"nothing against it", {}, false, false, false, reuse},
      // Each reason alone ends the connection.
      {"a refused head", {headRefused}, false, false, false, close},
      {"a head in doubt", {headInDoubt}, false, false, false, close},
      {"a refused expectation", {expectationRefused}, false, false, false, close},
      {"a failed handler", {handlerFailed}, false, false, false, close},
      {"an answer that says close", {answerSaysClose}, false, false, false, close},
      {"a request that closes", {requestCloses}, false, false, false, close},
      {"a length not met", {lengthUnmet}, false, false, false, close},
      {"a body that the close ends", {bodyEndsWithClose}, false, false, false, close},
      {"a continue never sent", {continueNotSent}, false, false, false, close},
      {"an unreadable body", {}, false, true, false, close},
      {"a failed write", {}, false, false, true, close},
      // Input left unread waits out the half-close, whatever else holds.
      {"a head too large", {headRefused, headTooLarge}, false, false, false, halfCloseThenClose},
      {"a head too large whose answer failed", {headRefused, headTooLarge}, false, false, true, halfCloseThenClose},
      {"a body given up", {}, true, false, false, halfCloseThenClose},
      {"a body given up by a closing request", {requestCloses}, true, false, false, halfCloseThenClose},
      {"a body given up after a refused expectation", {expectationRefused}, true, false, false,
       halfCloseThenClose},
      {"a body given up after a failed handler", {handlerFailed}, true, false, false, halfCloseThenClose},
      {"a body given up under an answer that says close", {answerSaysClose, lengthUnmet}, true, false, true,
       halfCloseThenClose},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source line, so the trace tells which one it was.
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one mismatch does not hide the rows after it.
    EXPECT_EQ(fateOf(c.reasons, c.bodyGivenUp, c.bodyFailed, c.writeFailed), c.fate);
  }
}

}  // namespace
}  // namespace site
