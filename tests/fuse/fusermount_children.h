// Counting this process's fusermount3 children, zombies included (a watchdog that ended unreaped is
// left too), for the tests of the mount's watchdog.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace velmora::testing {

inline size_t fusermount_children() {
  size_t found = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file("/proc/" + name + "/stat");
    std::string text;
    std::getline(stat_file, text);
    // "pid (name) state parent ...", where the name may hold anything.
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    if (text.substr(open + 1, close - open - 1) == "fusermount3" && std::atoi(text.c_str() + close + 4) == self)
      ++found;
  }
  ::closedir(proc);
  return found;
}

// A watchdog ends on its own once told: followed until the count is `expected`, with a bound for a
// loaded machine.
inline size_t fusermount_children_once_settled(size_t expected) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up && fusermount_children() != expected)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return fusermount_children();
}

}  // namespace velmora::testing
