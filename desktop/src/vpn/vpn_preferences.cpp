// vpn-preferences.json in the desktop data folder.
#include "desktop/src/vpn/vpn_preferences.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/utf8.h"

namespace velmora::desktop::vpn {

namespace {
// Two keys and a node id: anything near this size is not ours.
constexpr off_t kMaxPreferencesBytes = 64 * 1024;
}  // namespace

// Loads and saves the user's VPN choices as one small JSON file. Reading checks the file's type
// and size before loading it, then its encoding, then its fields, and stops at the first failure.
// vpn_preferences_or_defaults serves callers that can go on without the file. Writing builds the
// whole text from the update and never reads the old file.
Result<VpnPreferences> read_vpn_preferences(const std::filesystem::path& folder) {
  const auto path = folder / kPreferencesFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return VpnPreferences{};
  // Not followed: a link or a folder in the file's place is no preference file.
  if (S_ISDIR(st.st_mode)) return Error(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return Error("vpn-preferences.json is not a regular file");
  // Tested before the read, so a huge file is never loaded; exactly 65536 bytes still pass.
  if (st.st_size > kMaxPreferencesBytes) return Error("vpn-preferences.json is too large");
  auto bytes = read_file_bytes(path);
  if (!bytes) return Error(bytes.error().full());
  if (!is_valid_utf8(*bytes)) return Error("stream did not contain valid UTF-8");
  auto read = from_json_text<VpnPreferences>(*bytes);
  if (!read) return Error(read.error().message());
  return read;
}

VpnPreferences vpn_preferences_or_defaults(const std::filesystem::path& folder) {
  return read_vpn_preferences(folder).value_or(VpnPreferences{});
}

// The layout is put together by hand, and only the node id needs JSON escaping: n"1 is written as
// "n\"1". Invalid UTF-8 in it is replaced, where the default handler would throw. The keys must
// match those in describe_json for VpnPreferences, which reads the file back.
std::string vpn_preferences_file_text(const VpnPreferences& p) {
  std::string node = p.selectedNodeId ? nlohmann::json(*p.selectedNodeId).dump(-1, ' ', false,
                                                                              nlohmann::json::error_handler_t::replace)
                                      : "null";
  return std::string("{\n  \"autoConnectOnLogin\": ") + (p.autoConnectOnLogin ? "true" : "false") +
         ",\n  \"selectedNodeId\": " + node + "\n}";
}

Result<VpnPreferences> write_vpn_preferences(const std::filesystem::path& folder, const VpnPreferenceUpdate& update) {
  // Starts with no node, so an update without an id, or with a blank one, clears the saved node.
  VpnPreferences written{update.autoConnectOnLogin, std::nullopt};
  if (update.selectedNodeId) {
    std::string trimmed = to_lossy_utf8(trim_unicode_whitespace(*update.selectedNodeId));
    if (!trimmed.empty()) written.selectedNodeId = std::move(trimmed);
  }
  if (auto made = create_folders(folder); !made) return Error(made.error().full());
  // Mode 0600 lets only the file's owner read and write it.
  if (auto saved = write_file_atomic(folder / kPreferencesFileName, vpn_preferences_file_text(written), 0600); !saved)
    return Error(saved.error().full());
  return written;
}

}  // namespace velmora::desktop::vpn
