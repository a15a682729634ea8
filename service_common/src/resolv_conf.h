// A tunnel's DNS servers written straight into the resolver's file, for machines with neither
// resolvectl nor resolvconf. The file as it was (its bytes, the text of a symbolic link, or its
// absence) is kept in the tunnel's state folder first; putting it back removes that copy, so a copy
// found at a start means the last run was killed and is put back before anything else.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/result.h"

namespace velmora::service {

inline constexpr const char* kSystemResolvConf = "/etc/resolv.conf";
// The name of the kept copy in the state folder.
inline constexpr const char* kSavedResolvConf = "resolv.conf.saved";
// Cap on what is read of the resolver's file and of the kept copy.
inline constexpr size_t kMaxResolvConfBytes = size_t{1} << 20;

// "nameserver" lines for the servers and one "search" line for the domains, if any.
std::string resolv_conf_text(const std::vector<std::string>& servers, const std::vector<std::string>& domains);

// Keeps the file at `file` aside in `state` (unless a copy is already there) and puts `text` in its
// place: replaced through a temporary file and a rename, or, where its folder cannot be written
// but the file can, written in place.
Status apply_resolv_conf(const FolderHandle& state, const std::filesystem::path& file, const std::string& text);

// Puts back what `state` kept for `file` (a link as a link, a missing file as missing) and then
// removes the copy; true when there was one. Nothing kept: nothing done.
Result<bool> restore_resolv_conf(const FolderHandle& state, const std::filesystem::path& file);

}  // namespace velmora::service
