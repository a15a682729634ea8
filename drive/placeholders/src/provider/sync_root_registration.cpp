// Registration of the drive folder as a sync root and the provider's start, under the provider state
// lock for the whole start.
#include "drive/placeholders/src/provider/sync_root_registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/src/log/error_report_log.h"
#include "drive/placeholders/src/provider/change_callbacks.h"
#include "drive/placeholders/src/provider/closed_folder_note.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/drive_mark.h"
#include "drive/placeholders/src/provider/hydration.h"
#include "drive/placeholders/src/provider/placeholders.h"

namespace velmora::provider {

namespace {

// Brings the drive folder up as a connected sync root and takes it down again. A first start
// clears old registration records, registers with the shell and the layer, offers the runtime,
// connects the callbacks and refreshes the placeholders; the state takes the connection once that
// has succeeded. Later starts find the connection and just refresh. Starting, disconnecting and
// letting go of a lost connection take the state's mutex, while the stops counter is raised
// outside it so that a start holding the mutex can end early.
constexpr const char* kRegisterTarget = "cfapi.winrt_register";

std::string hresult_failure(const char* step, platform::HResult hr) {
  return std::string(step) + " failed: " + platform::hresult_text(hr);
}

// Removes the shell's "desktop.ini" of an earlier registration; any other one stays.
void remove_shell_desktop_ini(const std::filesystem::path& root) {
  const auto path = root / "desktop.ini";
  auto text = read_file_bytes(path);
  // A file that is missing, unreadable or not valid UTF-8 is left as it is.
  if (!text.ok() || !is_valid_utf8(*text)) return;
  // All three texts must be present before the file is deleted, so a desktop.ini with its own icon
  // but another resource name stays.
  if (text->find("[.ShellClassInfo]") == std::string::npos ||
      text->find("LocalizedResourceName=Kossam") == std::string::npos ||
      text->find("IconResource=") == std::string::npos)
    return;
  ::chmod(path.c_str(), 0644);
  ::unlink(path.c_str());
}

std::string icon_resource() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A link that can't be read gives a fixed name instead of failing the registration, since the
  // icon is not essential to it.
  if (ec || self.empty()) return "Velmora AI.exe,0";
  return self.string() + ",0";
}

// The shell's registration, steps that name their failure as they go.
Status register_with_shell(platform::CloudFiles& layer, const std::filesystem::path& root) {
  auto sid = current_user_sid();
  if (!sid.ok()) return std::move(sid).error().context("resolve current Windows user SID");
  platform::ShellSyncRootInfo info;
  // With user id 1000 this is "Kossam!1000!Kossam". register_sync_root builds the same text into
  // the SyncRootManager key it deletes, so the two must change together.
  info.id = "Kossam!" + *sid + "!Kossam";
  info.path = to_lossy_utf8(root.string());
  info.display_name = "Kossam";
  info.icon_resource = icon_resource();
  info.version = kProviderVersion;
  (void)layer.shell_unregister(info.id);
  // Checked before the shell is asked to register, so a missing folder gets its own error. stat
  // follows symbolic links, so a link to a directory passes.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return os_error(errno).context("resolve StorageFolder from sync root path");
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR).context("resolve StorageFolder from sync root path");
  info.provider_id = kProviderId;
  info.hydration_policy = 1;
  info.hydration_policy_modifier = 6;
  info.population_policy = 1;
  info.in_sync_policy = 0x300;
  info.hardlink_policy = 0;
  info.protection_mode = 0;
  info.allow_pinning = true;
  info.show_siblings_as_group = false;
  info.context = kSyncRootIdentity;
  VEL_CHECK(layer.shell_register(info).context("StorageProviderSyncRootManager.Register"));
  append_provider_log("INFO", kRegisterTarget, "Registered sync root with shell",
                      "id='" + info.id + "' path='" + info.path + "'");
  return ok_status();
}

}  // namespace

Result<std::string> current_user_sid() { return std::to_string(::getuid()); }

Status run_reg_exe(platform::CloudFiles& layer, const std::string& verb, const std::string& key,
                   const std::string& force) {
  // Other verbs or a missing "/f" are refused before the layer is touched.
  if (verb != "delete" || force != "/f") return Error("reg.exe failed: unsupported arguments");
  auto deleted = layer.delete_registration_key(key);
  if (!deleted.ok()) return Error("reg.exe failed: " + deleted.error().full());
  return ok_status();
}

// The callbacks capture plain pointers to the state's slot and layer, so the state must outlive
// any connection made with this table.
std::vector<platform::CallbackRegistration> provider_callbacks(const ProviderState& state) {
  const ProviderRuntimeSlot* slot = &state.runtime_slot;
  platform::CloudFiles* layer = state.layer.get();
  using platform::CallbackType;
  using platform::CallbackInfo;
  using platform::CallbackParameters;
  return {
      {CallbackType::FetchData, [slot](const CallbackInfo* i, const CallbackParameters* p) { on_fetch_data(*slot, i, p); }},
      {CallbackType::FetchPlaceholders,
       [layer](const CallbackInfo* i, const CallbackParameters* p) { on_fetch_placeholders(*layer, i, p); }},
      {CallbackType::NotifyDelete,
       [slot](const CallbackInfo* i, const CallbackParameters* p) { on_notify_delete(*slot, i, p); }},
      {CallbackType::NotifyRename,
       [slot](const CallbackInfo* i, const CallbackParameters* p) { on_notify_rename(*slot, i, p); }},
      {CallbackType::None, nullptr},
  };
}

Result<SyncRootConnection> register_sync_root(ProviderState& state, core::CoreHandle core,
                                              const std::filesystem::path& root) {
  platform::CloudFiles& layer = *state.layer;
  // The folder has to exist by the time register_with_shell examines it; the cleanup calls in
  // between ignore their failures, as there may be no earlier registration to remove.
  VEL_CHECK(create_folders(root).context("create CFAPI sync root"));
  (void)layer.unregister_sync_root(root);
  (void)run_reg_exe(layer, "delete", std::string("HKCU\\Software\\Classes\\CLSID\\") + kProviderId, "/f");
  // A failed lookup just skips this cleanup here; register_with_shell asks for the id again and
  // reports the error.
  if (auto sid = current_user_sid(); sid.ok()) {
    (void)run_reg_exe(layer, "delete",
                      "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager\\Kossam!" + *sid +
                          "!Kossam",
                      "/f");
  }
  remove_shell_desktop_ini(root);

  if (auto shell = register_with_shell(layer, root); !shell.ok()) {
    append_provider_log("ERROR", kRegisterTarget, "StorageProviderSyncRootManager.Register failed",
                        shell.error().full());
    return std::move(shell).error();
  }

  platform::SyncRegistration registration{"Velmora AI", kProviderVersion, kSyncRootIdentity, kProviderId};
  platform::SyncPolicies policies{1, 6, 2, 0, 0x00FFFFFF, 0, 0};
  if (auto hr = layer.register_sync_root(root, registration, policies, 5); platform::hresult_failed(hr))
    return Error(hresult_failure("register the drive folder", hr));

  auto http = HttpClient::create();
  if (!http.ok()) return std::move(http).error().context("create CFAPI callback runtime");
  // Offered before the connect below, because callbacks may arrive as soon as the root is
  // connected and they reach the core through this slot. On a reconnect the slot keeps its first
  // runtime, and the one built here is dropped along with its HTTP client.
  state.runtime_slot.offer(std::make_shared<const ProviderRuntime>(
      ProviderRuntime{std::move(core), state.layer, std::make_shared<HttpClient>(std::move(http).value()),
                      state.settings}));

  platform::ConnectionKey key = 0;
  std::string detail;
  auto callbacks = provider_callbacks(state);
  if (auto hr = layer.connect_sync_root(root, callbacks, 4, &key, &detail); platform::hresult_failed(hr)) {
    // The layer's own account of what went wrong says more than the code.
    Error failure = detail.empty() ? Error(hresult_failure("connect the drive folder", hr))
                                   : Error(detail).context("connect the drive folder failed");
    return failure;
  }
  // From here the returned object owns the connection: a caller that drops it disconnects the
  // root.
  return SyncRootConnection(root, key, state.layer);
}

std::optional<std::string> start_windows_provider(ProviderState& state, const core::CoreHandle& core) {
  (void)core::append_error_report("INFO", "provider.start", "Starting or refreshing the drive folder");
  // A disconnect from here on (a quit, a sign-out) stops this start between two entries.
  const uint64_t began = state.stops.load();
  // If stops is 3 at the start and a disconnect raises it to 4, the check turns true and stays so
  // for this start. A counter needs no reset: the next start takes 4 as its own base.
  const StopCheck stopped = [&state, began] { return state.stops.load() != began; };
  std::lock_guard lock(state.mutex);
  // Catches a disconnect that came while this start waited for the mutex; otherwise the folder
  // would be connected again right after it.
  if (stopped()) return std::string(kRefreshStoppedText);
  if (state.connection) {
    // A failed refresh is reported, but the existing connection stays in the state, so the next
    // start refreshes again instead of registering.
    if (auto refreshed = refresh_placeholders(state.runtime_slot, *state.connection, stopped); !refreshed.ok())
      return refreshed.error().full();
    (void)core::append_error_report("INFO", "provider.start", "Provider already running; placeholders refreshed");
    return std::nullopt;
  }
  // A mount a killed program left behind would make the folder unusable from here on.
  state.layer->release_stale_mount(core::local_drive_root(*core));
  // Counterpart of the note that disconnect_provider leaves once the folder is closed.
  remove_closed_folder_note(core::local_drive_root(*core));
  auto root = core::ensure_local_drive_folder(*core);
  if (!root.ok()) return root.error().full();
  // Opened before a mount covers it.
  auto plain = FolderHandle::open(*root);
  auto connection = register_sync_root(state, core, *root);
  if (!connection.ok()) return connection.error().full();
  // The connection is not in the state yet, so a disconnect waiting for the mutex would not find
  // it; this start has to close it itself.
  if (stopped()) {
    disconnect_sync_root(*connection);
    return std::string(kRefreshStoppedText);
  }
  // May be empty; then nothing is unmarked, no kept fetches are recorded, and the core is given an
  // empty value.
  const auto content = state.layer->content_folder(connection->key());
  if (content && plain.ok()) core::unmark_covered_drive_folder(*plain);
  // Named before the first refresh, which reads the entries it made again where the sync reads them.
  core::set_drive_content_folder(*core, content);
  // The program may have died between a fetch's verdict and the store's word of it.
  if (content) record_kept_fetches(*core, *content);
  if (auto refreshed = refresh_placeholders(state.runtime_slot, *connection, stopped); !refreshed.ok()) {
    // Withdrawn before disconnecting, so the core is not left with a content folder whose
    // connection is gone.
    core::set_drive_content_folder(*core, std::nullopt);
    disconnect_sync_root(*connection);
    return refreshed.error().full();
  }
  // Stored after the refresh has succeeded, so a failed first start leaves the state empty and the
  // next one registers afresh.
  state.connection.emplace(std::move(connection).value());
  state.connected = true;
  (void)core::append_error_report("INFO", "provider.start", "Drive folder connected");
  return std::nullopt;
}

namespace {

void forget_content_folder(const ProviderState& state) {
  // The slot is empty until a start has got as far as offering a runtime; there is then no core to
  // tell.
  if (auto runtime = state.runtime_slot.get()) core::set_drive_content_folder(*runtime->core, std::nullopt);
}

}  // namespace

// Starts compare the counter for any difference, so raising it here and again in
// disconnect_provider does no harm.
void stop_provider_work(ProviderState& state) { state.stops.fetch_add(1); }

void disconnect_provider(ProviderState& state) {
  // Told before the lock is waited for: a start or refresh holding it stops at its next entry.
  state.stops.fetch_add(1);
  std::lock_guard lock(state.mutex);
  std::optional<SyncRootConnection> taken;
  taken.swap(state.connection);
  state.connected = false;
  forget_content_folder(state);
  // Without a connection the call has still raised the counter and cleared the core's content
  // folder.
  if (!taken) return;
  // The content folder and root are read while the connection is still open, since both are
  // reached through it. The note follows the disconnect, when a mount no longer covers the folder
  // it is written to.
  const auto kept_in = state.layer->content_folder(taken->key());
  const auto root = taken->root();
  disconnect_sync_root(*taken);
  if (kept_in) leave_closed_folder_note(root, *kept_in);
}

bool forget_lost_connection(ProviderState& state, platform::ConnectionKey key) {
  std::lock_guard lock(state.mutex);
  // A different key means the report concerns an earlier connection, and an empty state means a
  // disconnect got here first. In both cases the state is left untouched.
  if (!state.connection || state.connection->key() != key) return false;
  std::optional<SyncRootConnection> taken;
  taken.swap(state.connection);
  state.connected = false;
  if (auto runtime = state.runtime_slot.get()) core::lose_drive_content_folder(*runtime->core);
  // Unlike disconnect_provider, this path leaves no closed-folder note and does not raise the
  // stops counter.
  disconnect_sync_root(*taken);
  return true;
}

}  // namespace velmora::provider
