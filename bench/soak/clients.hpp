#pragma once

// The kinds of client connection: how often each is started, what a new one
// sets out to do, and what it sends next once the answers it waited for are in.

#include <string>
#include <string_view>
#include <vector>

#include "bench/soak/fixture.hpp"
#include "bench/soak/random.hpp"
#include "bench/soak/requests.hpp"

namespace soak {

enum class Mode { KeepAlive, NewConnection, Pipelined, ServerRefusal, VanishInHead, VanishInBody, VanishInFile, SlowReader };

// A name of --modes.
bool isModeName(std::string_view name);

struct Client {
  Mode mode = Mode::KeepAlive;
  int remaining = 0;  // requests (keep-alive, refusal) or batches (pipelined) still to send
  bool finalClose = false;
};

// A new connection's kind, drawn from those `modes` names (all when empty).
Client newClient(const std::string& modes, Random& random);

// What each kind draws on to choose its next turn.
struct Traffic {
  Random& random;
  const Fixture& fixture;
  bool budgetLeft;
};

struct Turn {
  bool end = false;               // nothing more to send: close the connection
  std::vector<Request> requests;  // answered one after another
  // A vanishing client's bytes, sent with no answer to wait for; then it is
  // gone. Counted as one request of `vanishKind`.
  const char* vanishKind = nullptr;
  std::string vanishBytes;
  bool reset = false;  // leave with a reset rather than a FIN

  static Turn closing() {
    Turn turn;
    turn.end = true;
    return turn;
  }
};

Turn nextTurn(Client& client, const Traffic& traffic);

}  // namespace soak
