// The server process as /proc shows it: open descriptors, resident memory,
// whether it is still alive, and a bounded wait for its descriptors to settle
// after the clients closed.

#include "bench/soak/server_figures.hpp"

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/soak/files.hpp"

namespace soak {

using namespace std::chrono_literals;

ServerFigures figuresOf(int pid) {
  ServerFigures figures;
  std::string base = "/proc/" + std::to_string(pid);
  if (DIR* dir = ::opendir((base + "/fd").c_str())) {
    figures.descriptors = 0;
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++figures.descriptors;
    ::closedir(dir);
  }
  std::string status = readFile(base + "/status");
  std::size_t at = status.find("VmRSS:");
  if (at != std::string::npos) figures.rssKiB = std::atol(status.c_str() + at + 6);
  return figures;
}

bool serverAlive(int pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  std::size_t at = status.find("State:");
  return at != std::string::npos && status.compare(at + 6, 3, "\tZ ") != 0;
}

ServerFigures settle(int pid, long baseline) {
  ServerFigures last = figuresOf(pid);
  int still = 0;
  for (int i = 0; i < 200 && serverAlive(pid); ++i) {
    std::this_thread::sleep_for(50ms);
    ServerFigures now = figuresOf(pid);
    still = now.descriptors == last.descriptors ? still + 1 : 0;
    last = now;
    if (baseline >= 0 ? now.descriptors <= baseline && still >= 4 : still >= 20) break;
  }
  return last;
}

}  // namespace soak
