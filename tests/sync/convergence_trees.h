// Both sides of the drive as path -> bytes ("A/" for a folder), for comparing them after cycles.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/fake_drive_service.h"
#include "tests/support/temp_dir.h"

namespace velmora::core::testing {

// Flattens the fake service's items and the folder on disk into maps of the same shape, so one
// equality check compares them. The service side rebuilds each path by following parent ids
// upward; the disk side walks recursively, skipping two top-level folders.
inline std::map<std::string, std::string> service_tree(const velmora::testing::FakeDriveService& drive) {
  std::map<std::string, std::string> folder_paths, out;
  auto folders = drive.folders();
  std::function<std::string(const std::string&)> path_of = [&](const std::string& id) -> std::string {
    for (const auto& f : folders)
      if (f.id == id) return (f.parent_id ? path_of(*f.parent_id) : std::string()) + f.name + "/";
    // An id that no folder has shows up as "?/" in the path, so an orphan spoils the comparison
    // visibly.
    return "?/";
  };
  for (const auto& f : folders) out[path_of(f.id)] = "";
  // Appending makes two files at one path show as joined bytes instead of one hiding the other.
  for (const auto& f : drive.files()) out[(f.folder_id ? path_of(*f.folder_id) : std::string()) + f.name] += f.content;
  return out;
}

// The drive folder without the program's own Trash and relay folders.
inline std::map<std::string, std::string> local_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).string();
    if (it.depth() == 0 && (relative == "Trash" || relative == "Nembra")) {
      // Must come before the loop's increment, which would otherwise descend into the skipped
      // folder.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory())
      out[relative + "/"] = "";
    else
      out[relative] = velmora::testing::read_file(it->path());
  }
  return out;
}

}  // namespace velmora::core::testing
