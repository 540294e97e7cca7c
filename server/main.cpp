/*
 * Sets up the process, sends every path under the root to one static file handler, then listens
 * and stays in the accept loop until that returns a failure, which is logged as fatal.
 */
#include <exception>
#include <optional>

#include "server/descriptor_limit.hpp"
#include "server/logging/event_logger.hpp"
#include "server/logging/log_environment.hpp"
#include "server/routing/route_table.hpp"
#include "server/static/static_file_handler.hpp"
#include "server/transport/site_server.hpp"

int main() {
  using namespace site;
  loadLocalZone();
  raiseDescriptorLimit();
  // The route table stores a pointer to this handler, so it must live as long as requests are
  // routed.
  static StaticFileHandler files{std::string(siteRoot)};
  static RouteTable routes;
  routes.addPrefixRoute("/", files);

  // A server that cannot start its workers ends with the fatal line too.
  std::optional<SiteServer> server;
  try {
    server.emplace(":3000", routes);
  } catch (...) {
    // The code below dereferences server, so it relies on this call not returning.
    eventLogger().logFatal("failed to start server: " + failureError(std::current_exception()).text);
  }
  auto listener = server->startListening();
  if (!listener) eventLogger().logFatal("failed to start server: " + listener.error().text);
  NetError failure = server->acceptLoop(*listener);
  eventLogger().logFatal("failed to start server: " + failure.text);
}
