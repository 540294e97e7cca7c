#pragma once

// The server process as /proc shows it: open descriptors, resident memory,
// whether it is still alive, and a bounded wait for its descriptors to settle
// after the clients closed.

namespace soak {

struct ServerFigures {
  long descriptors = -1;
  long rssKiB = -1;
};

ServerFigures figuresOf(int pid);

// Running, and not a zombie.
bool serverAlive(int pid);

// After the clients closed: waits (bounded) until the server is back at
// `baseline` descriptors, or until the count holds still when no baseline is
// known yet (-1).
ServerFigures settle(int pid, long baseline);

}  // namespace soak
