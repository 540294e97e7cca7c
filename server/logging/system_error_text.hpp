#pragma once

#include <string>

namespace site {

// Lower-case description of an errno value ("address already in use"), the
// form every message of the server uses.
std::string systemErrorText(int code);

}  // namespace site
