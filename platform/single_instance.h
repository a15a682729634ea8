// The single-instance guard (the stand-in for a named mutex): a lock held for the life of the
// returned object, and so of the process, which the system drops when the process ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/known_folders.h"

namespace velmora::platform {

class SingleInstance {
 public:
  SingleInstance(SingleInstance&& other) noexcept;
  SingleInstance& operator=(SingleInstance&& other) noexcept;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  const std::filesystem::path& lock_file() const { return path_; }

 private:
  friend std::optional<SingleInstance> acquire_single_instance(std::string_view, const std::filesystem::path&,
                                                               const EnvLookup&);
  SingleInstance(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The lock file for `name`: in XDG_RUNTIME_DIR (an absolute path) or else in `private_dir` (the
// program's own data folder, never a shared one such as /tmp), named after the name (characters
// other than letters, digits, "-", "_" and "." become "_") and the user id.
std::filesystem::path single_instance_lock_file(std::string_view name, const std::filesystem::path& private_dir,
                                                const EnvLookup& env = process_env);

// Takes the lock for `name`; none when another holder has it or the lock file cannot be opened.
std::optional<SingleInstance> acquire_single_instance(std::string_view name, const std::filesystem::path& private_dir,
                                                      const EnvLookup& env = process_env);

}  // namespace velmora::platform
