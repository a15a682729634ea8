#include "drive/placeholders/src/provider/closed_folder_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "base/files.h"

namespace velmora::provider {

namespace {

constexpr size_t kNoteCap = 4096;

// Reads the note's first bytes without following a link; nullopt when it is no regular file.
std::optional<std::string> note_bytes(const std::filesystem::path& path) {
  auto bytes = read_small_file_no_follow(path, kNoteCap);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

// Nothing but folders, and few: the start makes the relay folders under the mount point before it mounts,
// so an emptied drive folder still holds their empty skeleton.
bool holds_no_file(const std::filesystem::path& folder, int depth, int& budget) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (--budget < 0 || depth == 0) return false;
    if (!it->is_directory(ec) || it->is_symlink(ec)) return false;
    if (!holds_no_file(it->path(), depth - 1, budget)) return false;
  }
  return !ec;
}

}  // namespace

std::string closed_folder_note_text(const std::filesystem::path& kept_in) {
  return "Kossam is not running, or you are signed out, so this folder is empty for now.\n"
         "\n"
         "Your files are safe. They are on your Velmora AI drive, and the ones already on this computer are kept in\n" +
         kept_in.string() +
         "\n"
         "\n"
         "They come back here the next time Kossam runs and you are signed in. This note then goes away.\n";
}

void leave_closed_folder_note(const std::filesystem::path& root, const std::filesystem::path& kept_in) {
  struct stat st{};
  int budget = 32;
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !holds_no_file(root, 3, budget)) return;
  // The note is a convenience: a folder it cannot be written to stays as it is, and one a crash
  // loses is written again at the next stop, so it is not flushed.
  (void)write_file_atomic(root / kClosedFolderNoteName, closed_folder_note_text(kept_in), 0600, Flush::Later);
}

void remove_closed_folder_note(const std::filesystem::path& root) {
  const auto path = root / kClosedFolderNoteName;
  auto bytes = note_bytes(path);
  if (!bytes) return;
  const std::string_view head = "Kossam is not running, or you are signed out, so this folder is empty for now.\n";
  if (!bytes->starts_with(head) || bytes->find("This note then goes away.\n") == std::string::npos) return;
  ::unlink(path.c_str());
}

}  // namespace velmora::provider
