// The kinds of client connection: how often each is started, what a new one
// sets out to do, and what it sends next once the answers it waited for are in.

#include "bench/soak/clients.hpp"

#include <iterator>

#include "bench/soak/normal_clients.hpp"
#include "bench/soak/slow_reader.hpp"
#include "bench/soak/vanishing_clients.hpp"

namespace soak {
namespace {

struct ModeWeight {
  Mode mode;
  const char* name;
  int weight;
};

// Shares of connections started, chosen so that most requests are ordinary
// keep-alive and pipelined ones while every kind comes up thousands of times.
constexpr ModeWeight modeWeights[] = {
    {Mode::KeepAlive, "keep-alive", 30},      {Mode::NewConnection, "new-connection", 40},
    {Mode::Pipelined, "pipelined", 12},       {Mode::ServerRefusal, "refused", 8},
    {Mode::VanishInHead, "vanish-head", 4},   {Mode::VanishInBody, "vanish-body", 3},
    {Mode::VanishInFile, "vanish-file", 1},   {Mode::SlowReader, "slow-reader", 2},
};

}  // namespace

bool isModeName(std::string_view name) {
  for (const auto& entry : modeWeights)
    if (name == entry.name) return true;
  return false;
}

Client newClient(const std::string& modes, Random& random) {
  std::string list = "," + modes + ",";
  int weights[std::size(modeWeights)];
  for (std::size_t i = 0; i < std::size(modeWeights); ++i) {
    std::string name = ",";
    name += modeWeights[i].name;
    name += ',';
    weights[i] = modes.empty() || list.find(name) != std::string::npos ? modeWeights[i].weight : 0;
  }
  Client client;
  client.mode = modeWeights[random.weighted(weights)].mode;
  client.finalClose = random.chance(30);
  switch (client.mode) {
    case Mode::KeepAlive: client.remaining = static_cast<int>(random.pick(2, 100)); break;
    case Mode::Pipelined: client.remaining = static_cast<int>(random.pick(1, 6)); break;
    case Mode::ServerRefusal: client.remaining = static_cast<int>(random.pick(0, 3)); break;
    default: client.remaining = 1; break;
  }
  return client;
}

Turn nextTurn(Client& client, const Traffic& traffic) {
  switch (client.mode) {
    case Mode::VanishInHead:
    case Mode::VanishInBody:
    case Mode::VanishInFile: return vanishingTurn(client, traffic);
    case Mode::SlowReader: return slowReaderTurn(client, traffic);
    default: return normalTurn(client, traffic);
  }
}

}  // namespace soak
