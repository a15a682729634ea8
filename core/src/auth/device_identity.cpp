// Loads or makes the device identity, and moves unreadable local files aside.
#include "core/src/auth/device_identity.h"

#include "base/files.h"
#include "base/json_record.h"
#include "base/json_write.h"
#include "base/utf8.h"
#include "base/quarantine.h"
#include "base/uuid.h"

namespace velmora::core {

// Keeps one identity per data folder: a stored one is used when it parses, otherwise one is made
// from a new random id and the configuration and saved before it is returned. Reading and writing
// each list the four JSON names separately, so the lists must stay in step.
JsonRecordSchema describe_json(const DeviceIdentity*) {
  return json_record<DeviceIdentity>("DeviceIdentity", json_field("device_id", &DeviceIdentity::device_id),
                                     json_field("platform", &DeviceIdentity::platform),
                                     json_field("device_name", &DeviceIdentity::device_name),
                                     json_field("app_version", &DeviceIdentity::app_version));
}

Result<DeviceIdentity> parse_device_identity(std::string_view text) {
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return from_json_text<DeviceIdentity>(text);
}

Status quarantine_invalid_device_file(const std::filesystem::path& path) {
  return quarantine_invalid_file(path, "quarantine invalid local device file");
}

std::string serialize_device_identity(const DeviceIdentity& identity) {
  JsonObjectWriter w(JsonObjectWriter::Layout::pretty);
  w.field("device_id", identity.device_id)
      .field("platform", identity.platform)
      .field("device_name", identity.device_name)
      .field("app_version", identity.app_version);
  return w.str();
}

std::string desktop_session_request_body(const DeviceIdentity& identity) {
  JsonObjectWriter w;
  w.field("deviceId", identity.device_id);
  return w.str();
}

Result<DeviceIdentity> load_device_identity(const CoreConfig& config) {
  const auto path = config.data_dir / kDeviceIdentityFileName;
  std::error_code ec;
  // When the status cannot be determined, loading is skipped and a new identity is made.
  if (std::filesystem::status(path, ec).type() != std::filesystem::file_type::not_found && !ec) {
    // Errors leave only this lambda, so a failed read or parse leads on to a new identity instead
    // of failing the call.
    auto loaded = [&]() -> Result<DeviceIdentity> {
      auto text = VEL_TRY_CTX(read_file_bytes(path), "read device identity");
      return VEL_TRY_CTX(parse_device_identity(text), "parse device identity");
    }();
    // Stored values are returned unrefreshed: a file saved with app_version "1.0" still gives
    // "1.0" under a newer configuration.
    if (loaded) return loaded;
    (void)quarantine_invalid_device_file(path);
  }
  DeviceIdentity identity{new_uuid_v4(), config.platform, config.device_name, config.app_version};
  std::string bytes = serialize_device_identity(identity);
  // An unsaved identity is not handed out, since the next load would make a different id.
  if (auto w = write_file_atomic(path, bytes, 0600); !w) return std::move(w).error().context("write device identity");
  return identity;
}

}  // namespace velmora::core
