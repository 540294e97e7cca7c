#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace site::testing {

using namespace std::chrono_literals;

// A client with a tiny receive window, reading by hand, so that a test can
// act while the server is stalled between a head and its body or in the
// middle of a body.
class SlowReader {
 public:
  explicit SlowReader(std::uint16_t port);
  ~SlowReader();
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;

  bool send(std::string_view bytes);
  // Reads until `done` holds for the bytes received or the peer closes
  // (`closed` is then set); false on a timeout, or once nothing has come
  // for `idle`.
  bool readUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds idle = 5s);
  // Reads until the bytes hold `marker`, or with an empty marker until the
  // peer closes; false on a timeout or when the peer closes first.
  bool readUntil(std::string_view marker, std::chrono::milliseconds timeout);
  // A whole head has arrived, and the connection is still open.
  bool readHead();
  bool readAtLeast(std::size_t size);

  std::string received;
  bool closed = false;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace site::testing
