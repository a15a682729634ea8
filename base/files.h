// File helpers with error chains: whole-file reads, folder creation, and replacing a file so that
// a crash leaves either the old or the new content, never a mix.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

// Writes the bytes to a temporary file in the same folder, flushes it to disk, gives it exactly
// `mode` and renames it over `path`. On failure the temporary file is removed and `path` is left
// as it was. Errors are the system's text; callers add the step. The temporary file is named
// ".<file name>.tmp-XXXXXX" (six letters or digits), so that a write killed before its rename
// leaves a file the two functions below can find.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Removes what killed atomic writes of `path` left beside it; a missing folder is fine. Only
// names of the temporary form are touched, and folders never.
Status remove_atomic_write_leftovers(const std::filesystem::path& path);

// The same for every file in the folder: for start-up, before anything writes there.
Status remove_atomic_write_leftovers_in(const std::filesystem::path& folder);

// Writes every byte to the descriptor, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);

// The whole file as bytes.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Creates the folder and any missing parents; an existing folder is fine.
Status create_folders(const std::filesystem::path& path);

}  // namespace velmora
