// The baseline of the headless start-up benchmark: a program that only opens the core database in the
// given folder, says "ready", and ends at the end of its input.
#include <cstdio>
#include <unistd.h>

#include "core/src/db/core_database.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  velmora::core::CoreConfig config;
  config.data_dir = argv[1];
  auto opened = velmora::core::open_core_database(config);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().full().c_str());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
