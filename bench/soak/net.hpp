#pragma once

// Client sockets to the server on the loopback address.

#include <netinet/in.h>

namespace soak {

sockaddr_in loopback(int port);

void setOption(int fd, int level, int name, int value);

// A blocking connection whose reads and writes give up after 5 s; -1 when the
// server does not take it.
int dialLoopback(int port);

}  // namespace soak
