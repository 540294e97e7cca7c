// A runtime source that reaches up into the static layer: the layer check
// must reject it.
#include "server/runtime/event_loop.hpp"
#include "server/static/static_file_handler.hpp"
