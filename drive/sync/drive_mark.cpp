// The drive folder's mark, read and written on the open folder, its expected value in the data folder.
#include "drive/sync/drive_mark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "base/os_error.h"
#include "base/uuid.h"
#include "core/src/log/error_report_log.h"
#include "drive/sync/drive_folder.h"

namespace velmora::core {

namespace {

constexpr size_t kMarkMost = 64;

std::filesystem::path mark_file(const DesktopCore& core) { return core.config.data_dir / kDriveMarkFileName; }

std::optional<std::string> recorded_mark(const DesktopCore& core) {
  auto text = read_file_bytes(mark_file(core));
  if (!text || text->empty() || text->size() > kMarkMost) return std::nullopt;
  return *text;
}

std::optional<std::string> folder_mark(const FolderHandle& root) {
  char value[kMarkMost];
  const ssize_t got = ::fgetxattr(root.fd(), kDriveMarkAttribute, value, sizeof value);
  if (got <= 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(got));
}

// A fresh value, recorded first: a folder that still carries an older one no longer counts.
Status mark_folder(const DesktopCore& core, const FolderHandle& root) {
  const std::string mark = new_uuid_v4();
  VEL_CHECK(write_file_atomic(mark_file(core), mark, 0600).context("record Kossam drive folder mark"));
  // A file system without user attributes: the folder proves itself by its agreed files each time.
  if (::fsetxattr(root.fd(), kDriveMarkAttribute, mark.data(), mark.size(), 0) != 0)
    (void)append_error_report("WARN", "drive.folder", "Could not mark the drive folder", os_error_text(errno));
  return {};
}

bool in_relay(std::string_view relative_path) {
  const std::string first(relative_path.substr(0, relative_path.find('\\')));
  return equals_ascii_folded(first, kRelayFolderName);
}

// An agreed file of the store at its stored path below `root` (links not followed at the end).
bool holds_agreed_file(const FolderHandle& root, const ScanItem& item) {
  auto native = native_item_path(std::filesystem::path("."), item.relative_path());
  if (!native) return false;
  struct stat st {};
  return ::fstatat(root.fd(), native->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<bool> prove_drive_folder(const DesktopCore& core, const FolderHandle& root, const ScanItemList& items) {
  const auto recorded = recorded_mark(core);
  if (recorded && folder_mark(root) == recorded) return true;
  bool agreed = false, found = false;
  for (const ScanItem& item : items.items) {
    if (!item.has_agreed_state() || in_relay(item.relative_path())) continue;
    agreed = true;
    if (!item.is_folder && holds_agreed_file(root, item)) {
      found = true;
      break;
    }
  }
  if (agreed && !found) {
    (void)append_error_report("WARN", "drive.folder", "The folder read is not the drive folder; no deletion sent",
                              root.path().string());
    return false;
  }
  VEL_CHECK(mark_folder(core, root));
  return true;
}

void unmark_covered_drive_folder(const FolderHandle& plain) {
  if (::fremovexattr(plain.fd(), kDriveMarkAttribute) != 0 && errno != ENODATA && errno != ENOTSUP)
    (void)append_error_report("WARN", "drive.folder", "Could not unmark the folder under the drive folder's mount",
                              os_error_text(errno));
}

}  // namespace velmora::core
