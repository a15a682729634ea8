// Loads or makes the device signing key, and builds its registration body.
#include "core/src/auth/signing_key_file.h"

#include "base/base64.h"
#include "base/files.h"
#include "base/json_write.h"
#include "base/quarantine.h"
#include <mutex>
#include <optional>

#include "platform/data_protection.h"

namespace velmora::core {
namespace {

// A key file refused for its owner or mode stops here: the sealed key is not unreadable, only
// locked away until the file is made private again, so it must not be moved aside.
Status check_data_protection_key(const CoreConfig& config) {
  return platform::check_data_protection_key_file(config.data_protection_key_file).context(platform::kUnprotectDataFailed);
}

}  // namespace

// State shared by all copies of a DeviceSigningKey. The mutex guards key, which is empty until
// loaded and is not reset or replaced afterwards; config is needed only while key is empty.
struct DeviceSigningKey::Slot {
  std::mutex mutex;
  std::optional<DesktopSigningKey> key;
  CoreConfig config;
};

DeviceSigningKey::DeviceSigningKey(DesktopSigningKey key) : slot_(std::make_shared<Slot>()) {
  // config keeps its default here, because get() does not read it once a key is present.
  slot_->key.emplace(std::move(key));
}

DeviceSigningKey::DeviceSigningKey(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

// Const although it may load, since only the shared slot changes. The returned pointer refers into
// that slot, so it stays valid as long as some copy of this object is alive, even after the lock
// is released.
Result<const DesktopSigningKey*> DeviceSigningKey::get() const {
  // Held across the file's read and decryption only: local disk, no network.
  std::lock_guard lock(slot_->mutex);
  if (!slot_->key) {
    auto loaded = load_signing_key(slot_->config);
    // A failure leaves the slot empty, so the next call tries the load again.
    if (!loaded) return std::move(loaded).error().context("load desktop signing key");
    slot_->key.emplace(std::move(loaded).value());
  }
  return &*slot_->key;
}

bool DeviceSigningKey::loaded() const {
  // Takes the same mutex as get(), so this waits while another thread is loading.
  std::lock_guard lock(slot_->mutex);
  return slot_->key.has_value();
}

Result<DeviceSigningKey> open_signing_key(const CoreConfig& config) {
  VEL_CHECK(check_data_protection_key(config));
  const auto path = config.data_dir / kSigningKeyFileName;
  // Only a file that may open is left for later; every other case makes its new key now.
  bool may_open = false;
  std::error_code ec;
  if (auto st = std::filesystem::status(path, ec); !ec && st.type() == std::filesystem::file_type::regular) {
    auto sealed = read_file_bytes(path);
    // An unreadable file leaves may_open false and goes to load_signing_key at once, as does a
    // path that is not a regular file. The check only says that decryption may be tried; if it
    // fails later, get() replaces the key then.
    may_open = sealed.ok() && platform::may_unprotect_data(*sealed, config.data_protection_key_file);
  }
  if (!may_open) return DeviceSigningKey(VEL_TRY(load_signing_key(config)));
  auto slot = std::make_shared<DeviceSigningKey::Slot>();
  slot->config = config;
  return DeviceSigningKey(std::move(slot));
}

Result<DesktopSigningKey> load_signing_key(const CoreConfig& config) {
  const auto path = config.data_dir / kSigningKeyFileName;
  // Checked here as well as in open_signing_key, because get() can call this long after start-up.
  // Returning before the file is touched keeps a refused key file from getting a good signing key
  // moved aside.
  VEL_CHECK(check_data_protection_key(config));
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (!ec && st.type() != std::filesystem::file_type::not_found) {
    // The lambda gathers the three steps so that a failure in reading, decrypting or parsing
    // returns from it alone, and all three end in the same quarantine and replacement.
    auto loaded = [&]() -> Result<DesktopSigningKey> {
      auto sealed = VEL_TRY_CTX(read_file_bytes(path), "read encrypted desktop signing key");
      auto der = VEL_TRY_CTX(platform::unprotect_data(sealed, config.data_protection_key_file),
                             "decrypt desktop signing key");
      return VEL_TRY_CTX(decode_pkcs8(der), "parse desktop signing key");
    }();
    if (loaded) return loaded;
    (void)quarantine_invalid_file(path, "quarantine invalid local device file");
  }
  DesktopSigningKey key = generate_signing_key();
  std::string der = encode_pkcs8(key);
  auto sealed = platform::protect_data(der, config.data_protection_key_file);
  if (!sealed) return std::move(sealed).error().context("encrypt desktop signing key");
  // Folder and file errors each get their own context here and then share the outer one added
  // below.
  Status written = [&]() -> Status {
    if (auto dir = create_folders(path.parent_path()); !dir)
      return std::move(dir).error().context("create desktop signing key directory");
    if (auto w = write_file_atomic(path, *sealed, 0600); !w)
      return std::move(w).error().context("write desktop signing key");
    return {};
  }();
  if (!written) return std::move(written).error().context("write encrypted desktop signing key");
  // Reached only after the sealed key has been written, so callers never get a new key that would
  // be missing at the next start.
  return key;
}

Result<SigningKeyRegistrationRequest> signing_key_registration_body(const DesktopSigningKey& key,
                                                                   const DeviceIdentity& identity) {
  SigningKeyRegistrationRequest request;
  request.device_id = identity.device_id;
  // Only the public half goes into the request, as SubjectPublicKeyInfo DER in Base64. The
  // algorithm and curve set next are fixed because DesktopSigningKey holds nothing but P-256 keys.
  request.public_key_base64 = base64_encode(encode_spki(key));
  request.algorithm = "ECDSA";
  request.curve = "P-256";
  request.key_alias = "kossam-desktop-signing-key";
  request.device_name = identity.device_name;
  request.platform = identity.platform;
  request.app_version = identity.app_version;
  return request;
}

std::string serialize_signing_key_registration(const SigningKeyRegistrationRequest& request) {
  JsonObjectWriter w;
  w.field("deviceId", request.device_id)
      .field("publicKeyBase64", request.public_key_base64)
      .field("algorithm", request.algorithm)
      .field("curve", request.curve)
      .field("keyAlias", request.key_alias)
      .field("deviceName", request.device_name)
      .field("platform", request.platform)
      .field("appVersion", request.app_version);
  return w.str();
}

}  // namespace velmora::core
