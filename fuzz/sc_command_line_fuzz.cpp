// Feeds arbitrary bytes to velmora-sc's splitting of a record's command line into the program
// and its arguments: no word keeps a quote, and the words quoted again split back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service_common/sc/service_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velmora::sc::split_command_line;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words = split_command_line(text);
  std::string quoted;
  for (const std::string& word : words) {
    if (word.find('"') != std::string::npos) std::abort();
    if (!quoted.empty()) quoted += ' ';
    bool blank = word.empty() || word.find_first_of(" \t") != std::string::npos;
    quoted += blank ? "\"" + word + "\"" : word;
  }
  if (split_command_line(quoted) != words) std::abort();
  return 0;
}
