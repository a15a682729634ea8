// The drive's file and folder records as the drive service lists them, which the item store keeps; the
// service client reads them from its replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::core {

// Storage tier of a file whose reply leaves the key out.
inline std::string default_storage_tier() { return "cloud"; }

struct KossamFile {
  std::string id;                        // "_id" (alias "id")
  std::optional<std::string> folder_id;  // "folder_id" (alias "folderId")
  std::string display_name;              // "display_name" (alias "name")
  int64_t size_bytes = 0;                // "size_bytes" (alias "sizeBytes")
  std::string mime_type;                 // "mime_type" (alias "mimeType")
  std::string sha256;                    // absent: ""
  std::string storage_tier = default_storage_tier();  // "storage_tier" (alias "storageTier")
  std::string local_sync_state = "none";              // "local_sync_state" (alias "localSyncState")

  bool operator==(const KossamFile&) const = default;
};

struct KossamFolder {
  std::string id;                               // "_id" (alias "id")
  std::optional<std::string> parent_folder_id;  // "parent_folder_id" (alias "parentFolderId")
  std::string display_name;                     // "display_name" (alias "name")
  std::string default_key;                      // "default_key" (alias "defaultKey"); absent: ""

  bool operator==(const KossamFolder&) const = default;
};

}  // namespace velmora::core
