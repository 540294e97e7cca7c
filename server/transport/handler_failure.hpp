#pragma once

// The log line of a request handler that failed with an exception: the
// peer, the failure's message, the exception's type and the call chain that
// caught it.

#include <string>

namespace site {

// "http: panic serving ADDRESS: WHAT", a line feed and at most 64 KiB of
// trace, for the exception being handled: called inside the catch block,
// it names that exception's message (or "unknown failure") and type. Built
// outside the serving coroutine, whose frame would otherwise keep every
// temporary of the expression.
std::string handlerFailureLine(const std::string& remoteAddr);

}  // namespace site
