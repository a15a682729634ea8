// The two entry attributes the drive folder's code reads: the placeholder mark (a file or folder whose
// content lives in the cloud drive, made by the cloud-files layer) and the system mark (never synced).
// On Linux both are extended attributes in the user namespace; the FUSE drive folder answers them for
// its placeholders, and the in-process layer writes them on plain files.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace velmora::platform {

// Present (any value) on a placeholder that the cloud-files layer made.
inline constexpr const char* kPlaceholderAttribute = "user.velmora.placeholder";
// Present (any value) on an entry the user or the system marked as a system file.
inline constexpr const char* kSystemAttribute = "user.velmora.system";

struct FileAttributes {
  bool placeholder = false;
  bool system = false;
};

// Reads the marks of one entry. Fails (with the system error) when the entry itself cannot be
// examined; a file system without extended attributes reads as no marks.
Result<FileAttributes> read_file_attributes(const std::filesystem::path& path, bool follow_links);

}  // namespace velmora::platform
