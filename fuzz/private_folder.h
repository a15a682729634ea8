// A folder of a fuzz target's own under the temporary folder, removed when the target ends; named
// as ProgramData when the target's code reads the services' data folder.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::fuzzing {

struct PrivateFolder {
  std::filesystem::path path;

  explicit PrivateFolder(bool as_program_data) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
    if (as_program_data) ::setenv("ProgramData", path.c_str(), 1);
  }
  ~PrivateFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
};

}  // namespace velmora::fuzzing
