/*
 * Pins the wording for four errno values: the system's description in lower case, so "Input/output
 * error" for EIO reads "input/output error".
 */
#include "server/logging/system_error_text.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace site {
namespace {

TEST(SystemErrorText, IsTheDescriptionInLowerCase) {
  EXPECT_EQ(systemErrorText(EADDRINUSE), "address already in use");
  EXPECT_EQ(systemErrorText(EMFILE), "too many open files");
  EXPECT_EQ(systemErrorText(EBADF), "bad file descriptor");
  EXPECT_EQ(systemErrorText(EIO), "input/output error");
}

}  // namespace
}  // namespace site
