#include "server/transport/handler_failure.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace site {
namespace {

constexpr std::size_t maxTraceBytes = 65536;

std::string demangledTypeName(const std::type_info* type) {
  if (type == nullptr) return "unknown";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  // Demangling can fail, and then the mangled name is used; free accepts the null left in that
  // case.
  std::string text = status == 0 && name != nullptr ? name : type->name();
  std::free(name);
  return text;
}

// What is known of a failure that escaped a handler: the exception's type
// and the call chain that caught it.
std::string failureTrace() {
  std::string trace = "exception of type " + demangledTypeName(abi::__cxa_current_exception_type()) + "\n";
  void* frames[64];
  int count = ::backtrace(frames, 64);
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    // The size is tested before each append, so the last symbol may overshoot the limit and is cut
    // below.
    for (int i = 0; i < count && trace.size() < maxTraceBytes; ++i) trace.append(symbols[i]).push_back('\n');
    std::free(symbols);
  }
  if (trace.size() > maxTraceBytes) trace.resize(maxTraceBytes);
  return trace;
}

// The failure being handled, in words.
const char* failureWhat() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

std::string handlerFailureLine(const std::string& remoteAddr) {
  return "http: panic serving " + remoteAddr + ": " + failureWhat() + "\n" + failureTrace();
}

}  // namespace site
