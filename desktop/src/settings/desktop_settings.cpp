// desktop-preferences.json: read strictly (anything doubtful reads as automatic updates off) and
// replaced whole on every save.
#include "desktop/src/settings/desktop_settings.h"

#include "base/files.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "core/src/log/error_report_log.h"

namespace velmora::desktop {

// Keeps one preference, the automatic update flag, in a JSON file in the state's folder. Reading
// turns each failure into false, while saving reports its failure to the caller. No copy is held
// in memory: each get reads the file again, so it shows what the last successful save wrote.
JsonRecordSchema describe_json(const DesktopSettings*) {
  return json_record<DesktopSettings>("DesktopSettings",
                                      json_field("autoUpdateEnabled", &DesktopSettings::auto_update_enabled));
}

bool load_desktop_settings(const std::filesystem::path& folder) {
  auto bytes = read_file_bytes(folder / kDesktopPreferencesName);
  if (!bytes.ok()) return false;
  auto settings = from_json_text<DesktopSettings>(*bytes);
  // The flag counts only if the record parsed; a bad record and a stored false look the same to
  // the caller.
  return settings.ok() && settings->auto_update_enabled;
}

// Indented form for the file; write_desktop_settings gives the same field compactly as the reply.
std::string desktop_settings_file_text(const DesktopSettings& settings) {
  JsonObjectWriter w(JsonObjectWriter::Layout::pretty);
  w.field("autoUpdateEnabled", settings.auto_update_enabled);
  return w.str();
}

std::string write_desktop_settings(const DesktopSettings& settings) {
  JsonObjectWriter w;
  w.field("autoUpdateEnabled", settings.auto_update_enabled);
  return w.str();
}

Result<DesktopSettings> save_desktop_settings(const std::filesystem::path& folder, bool enabled) {
  DesktopSettings settings{enabled};
  // The folder must exist before the atomic write, which puts its temporary file there. Mode 0600
  // limits the file to its owner.
  VEL_CHECK(create_folders(folder));
  VEL_CHECK(write_file_atomic(folder / kDesktopPreferencesName, desktop_settings_file_text(settings), 0600));
  return settings;
}

DesktopSettings get_desktop_settings(const DesktopSettingsState& state) { return {load_desktop_settings(state.folder)}; }

// The log entry comes before the save, so it records the request even if the save then fails; a
// failed log entry does not stop the save.
Result<DesktopSettings> set_auto_update_enabled(const DesktopSettingsState& state, bool enabled) {
  (void)core::append_error_report("INFO", "settings.auto_update",
                                  enabled ? "Enabling automatic updates" : "Disabling automatic updates");
  return save_desktop_settings(state.folder, enabled);
}

}  // namespace velmora::desktop
