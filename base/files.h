// File helpers with error chains: whole-file reads, folder creation, replacing a file so that a
// crash leaves either the old or the new content, never a mix, and folders held open so that
// everything below them is reached without following a symbolic link swapped in on the way.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora {

// Whether a replaced file must be on the disk before the write returns. `Later` is for files the
// program writes again at each start anyway, whose loss in a crash costs nothing: the write still
// replaces the file whole, but leaves the flush to the system.
enum class Flush { ToDisk, Later };

// Writes the bytes to a temporary file in the same folder, flushes it to disk, gives it exactly
// `mode` and renames it over `path`. On failure the temporary file is removed and `path` is left
// as it was. Errors are the system's text; callers add the step. The temporary file is named
// ".<file name>.tmp-XXXXXX" (six letters or digits), so that a write killed before its rename
// leaves a file the two functions below can find.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                         Flush flush = Flush::ToDisk);

// Removes what killed atomic writes of `path` left beside it; a missing folder is fine. Only
// names of the temporary form are touched, and folders never.
Status remove_atomic_write_leftovers(const std::filesystem::path& path);

// The same for every file in the folder: for start-up, before anything writes there.
Status remove_atomic_write_leftovers_in(const std::filesystem::path& folder);

// Writes every byte to the descriptor, retrying short and interrupted writes.
Status write_all(int fd, std::string_view bytes);

// The whole file as bytes.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// A small regular file that another program writes, read without following a link in its place:
// "<name> is a symbolic link", "<name> is not a regular file", "<name> is larger than <N> bytes",
// else the system's text.
Result<std::string> read_small_file_no_follow(const std::filesystem::path& path, size_t max_bytes);

// Creates the folder and any missing parents; an existing folder is fine.
Status create_folders(const std::filesystem::path& path);

enum class FolderEntryKind { Directory, File, Link, Other };

struct FolderEntry {
  std::string name;
  FolderEntryKind kind = FolderEntryKind::Other;
};

// An open folder. Everything below it is named relative to its descriptor, one component at a time,
// and never through a symbolic link, so a folder swapped for a link after it was opened cannot
// redirect a later create, write, rename or removal. `path()` is for texts and replies only.
class FolderHandle {
 public:
  FolderHandle() = default;
  ~FolderHandle();
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  // Opens the folder at `path`; a link as its last component is refused unless `follow_link` is
  // set (the parents are the caller's own). Errors are the system's text.
  static Result<FolderHandle> open(const std::filesystem::path& path, bool follow_link = false);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // The sub-folder `name` (one component), made with `mode` first when it is missing and
  // `create_mode` is given. A symbolic link in its place is refused ("refusing a symbolic link in
  // place of the folder <path>"), as is anything else but a folder ("not a folder: <path>").
  Result<FolderHandle> open_folder(std::string_view name, std::optional<mode_t> create_mode = std::nullopt) const;

  // Names and kinds of the entries but "." and "..", read whole; links are reported, never
  // followed. An entry removed while it is listed is left out. Errors are the system's text.
  Result<std::vector<FolderEntry>> list() const;

  // The entry's attributes without following a link; false when there is none (or it cannot be read).
  bool stat_entry(std::string_view name, struct stat& out) const;
  // Whether the entry `name`, listed here as `kind`, is no longer here as such: removed, or replaced by
  // an entry of another kind. A walk that meets this met a change, not a failure.
  bool entry_gone(std::string_view name, FolderEntryKind kind) const;
  // Whether this folder was removed since it was opened (nothing names it any more). Such a folder is
  // empty; some kernels refuse to list it.
  bool removed() const;
  // Whether `name` exists here; a link counts when what it names exists.
  bool exists(std::string_view name) const;
  // The whole file `name`; a link in its place is followed only when `follow_link` is set.
  Result<std::string> read_file(std::string_view name, bool follow_link = true) const;
  // A new file `name` for writing (O_EXCL, never through a link); the caller closes the descriptor.
  Result<int> create_file(std::string_view name, mode_t mode) const;
  // Replaces the file `name` as write_file_atomic does, the temporary file beside it in this folder.
  Status write_file_atomic(std::string_view name, std::string_view bytes, mode_t mode = 0644,
                           Flush flush = Flush::ToDisk) const;
  // Removes the entry `name` (never a folder); a link is removed itself. Errors are the system's text.
  Status remove_file(std::string_view name) const;
  void remove_file_quietly(std::string_view name) const;
  // Removes the empty folder `name` (never a link). Errors are the system's text.
  Status remove_folder(std::string_view name) const;
  // Renames `name` here to `to_name` in `to` (both below their own descriptors).
  Status rename_to(std::string_view name, const FolderHandle& to, std::string_view to_name) const;
  // The same onto a free name only: whatever holds `to_name` stays, and the rename fails (EEXIST).
  Status rename_to_free_name(std::string_view name, const FolderHandle& to, std::string_view to_name) const;
  // A path naming the entry through this folder's descriptor ("/proc/self/fd/N/<name>"), for calls
  // that take only a path (extended attributes); valid while the handle is open.
  std::filesystem::path entry_path(std::string_view name) const;

 private:
  FolderHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The leftovers of killed atomic writes in an open folder, as remove_atomic_write_leftovers_in.
Status remove_atomic_write_leftovers_in(const FolderHandle& folder);

}  // namespace velmora
