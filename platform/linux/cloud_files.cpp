// The in-process cloud-files layer over a plain folder, and the registration records that stand in
// for the shell's and the registry's entries of a sync root.
#include "platform/cloud_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/files.h"
#include "base/os_error.h"
#include "platform/linux/placeholder_folder.h"

namespace velmora::platform {

namespace {

// A key or id as one file name: separators and a leading dot cannot steer the path.
std::string record_name(std::string_view prefix, std::string_view id) {
  // The callers pass the non-empty prefixes "provider-" and "sync-root-", which also keep the two
  // kinds of record apart in the one folder that holds both.
  std::string name(prefix);
  // Each replaced character becomes one underscore, so with the prefix "provider-" the id "a/b"
  // gives "provider-a_b.json".
  for (char c : id) name.push_back(c == '/' || c == '\\' || c == '\0' ? '_' : c);
  if (name.empty() || name[0] == '.') name.insert(name.begin(), '_');
  return name + ".json";
}

// The folder is created on demand and closed to other users before the record is put in it. An
// existing record of the same name is replaced, so registering the same id again updates its file.
Status write_record(const std::filesystem::path& folder, const std::string& name, const nlohmann::json& value) {
  VEL_CHECK(create_folders(folder));
  ::chmod(folder.c_str(), 0700);
  // Each start writes its records again, so one a crash loses costs nothing: no flush to wait for.
  return write_file_atomic(folder / name, value.dump(2) + "\n", 0600, Flush::Later);
}

Status remove_record(const std::filesystem::path& path) {
  std::error_code ec;
  // The library's remove returns false without setting an error when the path does not exist, so
  // that case is turned into ENOENT here and a missing record counts as a failure.
  if (!std::filesystem::remove(path, ec)) return os_error(ec ? ec.value() : ENOENT);
  return ok_status();
}

}  // namespace

Status RegistrationRecords::write_shell(const ShellSyncRootInfo& info) const {
  // The context is raw bytes, which a JSON string cannot hold unless they are valid UTF-8, hence
  // the base64.
  nlohmann::json record = {
      {"id", info.id},
      {"path", info.path},
      {"displayName", info.display_name},
      {"iconResource", info.icon_resource},
      {"version", info.version},
      {"providerId", info.provider_id},
      {"hydrationPolicy", info.hydration_policy},
      {"hydrationPolicyModifier", info.hydration_policy_modifier},
      {"populationPolicy", info.population_policy},
      {"inSyncPolicy", info.in_sync_policy},
      {"hardlinkPolicy", info.hardlink_policy},
      {"protectionMode", info.protection_mode},
      {"allowPinning", info.allow_pinning},
      {"showSiblingsAsGroup", info.show_siblings_as_group},
      {"context", base64_encode(info.context)},
  };
  return write_record(folder_, record_name("sync-root-", info.id), record);
}

// The file name is derived from the id just as in write_shell, so the same id must be passed. Both
// have to change together if the naming changes.
Status RegistrationRecords::remove_shell(const std::string& id) const {
  return remove_record(folder_ / record_name("sync-root-", id));
}

Status RegistrationRecords::write_provider(const std::filesystem::path& root, const SyncRegistration& registration,
                                           const SyncPolicies& policies) const {
  // The hydration and population policies are each stored as a two-element array, the primary
  // value first and the modifier second.
  nlohmann::json record = {
      {"root", root.string()},
      {"providerName", registration.provider_name},
      {"providerVersion", registration.provider_version},
      {"providerId", registration.provider_id},
      {"identity", base64_encode(registration.sync_root_identity)},
      {"hydration", {policies.hydration_primary, policies.hydration_modifier}},
      {"population", {policies.population_primary, policies.population_modifier}},
      {"inSync", policies.in_sync},
      {"hardlink", policies.hardlink},
      {"placeholderManagement", policies.placeholder_management},
  };
  return write_record(folder_, record_name("provider-", registration.provider_id), record);
}

// Records are named by provider id but the caller knows only the root, so each provider record is
// opened and its "root" compared. The search goes on after a match, so several providers recorded
// for one root are all removed. A folder that cannot be opened yields no entries and ends in
// ENOENT.
Status RegistrationRecords::remove_provider_for_root(const std::filesystem::path& root) const {
  std::error_code ec;
  bool removed = false;
  for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("provider-", 0) != 0 || !entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path());
    // With exceptions turned off, malformed text gives a discarded value, which is not an object,
    // so a damaged record is skipped and does not stop the search.
    auto record = nlohmann::json::parse(in, nullptr, false);
    if (record.is_object() && record.value("root", std::string()) == root.string()) {
      std::filesystem::remove(entry.path(), ec);
      removed = true;
    }
  }
  return removed ? ok_status() : Status(os_error(ENOENT));
}

// Maps a registry-style key to the record that stands in for it. The last segment is the id and
// the segment in the middle picks the kind: a key ending in "\CLSID\{abc}" removes
// "provider-{abc}.json", and one ending in "\SyncRootManager\abc" removes "sync-root-abc.json".
// Anything else is an error and touches no file.
Status RegistrationRecords::delete_key(std::string_view key) const {
  const auto slash = key.rfind('\\');
  const std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  if (key.find("\\CLSID\\") != std::string_view::npos) return remove_record(folder_ / record_name("provider-", last));
  if (key.find("\\SyncRootManager\\") != std::string_view::npos)
    return remove_record(folder_ / record_name("sync-root-", last));
  return Error("unknown registration key");
}

struct InProcessCloudFiles::Impl {
  explicit Impl(std::filesystem::path folder) : records(std::move(folder)) {}

  RegistrationRecords records;
  // Guards roots, connections and next_key. It is not recursive, so connection_for must not be
  // called while it is held.
  std::mutex mutex;
  // Keyed by the lexically normal path, so "/srv/x/../sync" and "/srv/sync" are the same root.
  // Lookups have to normalize in the same way.
  std::map<std::filesystem::path, SyncRegistration> roots;
  std::map<ConnectionKey, std::shared_ptr<PlaceholderFolder>> connections;
  // Only ever counts up, so the key of a closed connection is not handed out again and a late call
  // with it cannot reach a newer connection.
  ConnectionKey next_key = 0x5150;

  // Finds the connected folder that contains the path and writes the path's relative form, which
  // stays untouched when nothing matches. Connections are tried in key order, so the oldest match
  // wins. The returned shared pointer keeps the folder alive after the lock is released, even if
  // it is disconnected meanwhile.
  std::shared_ptr<PlaceholderFolder> connection_for(const std::filesystem::path& path, std::string* relative) {
    std::lock_guard lock(mutex);
    for (auto& [key, folder] : connections) {
      if (auto rel = folder->relative(path)) {
        *relative = *rel;
        return folder;
      }
    }
    return nullptr;
  }
};

InProcessCloudFiles::InProcessCloudFiles(std::filesystem::path registration_folder)
    : impl_(std::make_shared<Impl>(std::move(registration_folder))) {}

InProcessCloudFiles::~InProcessCloudFiles() {
  std::map<ConnectionKey, std::shared_ptr<PlaceholderFolder>> taken;
  {
    std::lock_guard lock(impl_->mutex);
    // Once the map is swapped out, execute() finds no connection for these keys and returns
    // kHrNotConnected.
    taken.swap(impl_->connections);
  }
  // Unlocked: a callback the close waits for may still answer through execute(), which takes the lock.
  for (auto& [key, folder] : taken) folder->close();
}

HResult InProcessCloudFiles::register_sync_root(const std::filesystem::path& root, const SyncRegistration& registration,
                                                const SyncPolicies& policies, uint32_t) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return hresult_from_errno(errno);
  if (!S_ISDIR(st.st_mode)) return hresult_from_errno(ENOTDIR);
  // The record is written before the root enters the map, so a failed write leaves the root
  // unregistered in memory. Whatever the cause, the caller sees EACCES.
  if (!impl_->records.write_provider(root, registration, policies).ok()) return hresult_from_errno(EACCES);
  std::lock_guard lock(impl_->mutex);
  impl_->roots[root.lexically_normal()] = registration;
  return kHrOk;
}

HResult InProcessCloudFiles::unregister_sync_root(const std::filesystem::path& root) {
  (void)impl_->records.remove_provider_for_root(root);
  std::lock_guard lock(impl_->mutex);
  // The result depends on the in-memory map alone: a record left by an earlier process is removed
  // above, yet the call still reports ENOENT if this instance never registered the root. An open
  // connection is not closed here.
  return impl_->roots.erase(root.lexically_normal()) ? kHrOk : hresult_from_errno(ENOENT);
}

// The root must have been registered with this instance first, and it can have one connection at a
// time; a second attempt gives EEXIST until the first is disconnected. The failure detail is
// filled in only for an unregistered root.
HResult InProcessCloudFiles::connect_sync_root(const std::filesystem::path& root,
                                               std::span<const CallbackRegistration> callbacks, uint32_t,
                                               ConnectionKey* key, std::string* failure_detail) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->roots.count(root.lexically_normal())) {
    if (failure_detail) *failure_detail = "the folder is not registered as a sync root";
    return kHrNotConnected;
  }
  for (auto& [existing, folder] : impl_->connections) {
    if (folder->root() == root.lexically_normal()) return hresult_from_errno(EEXIST);
  }
  ConnectionKey made = impl_->next_key++;
  impl_->connections[made] = std::make_shared<PlaceholderFolder>(root.lexically_normal(), root.lexically_normal(), made,
                                                                 callbacks);
  if (key) *key = made;
  return kHrOk;
}

HResult InProcessCloudFiles::disconnect_sync_root(ConnectionKey key) {
  std::shared_ptr<PlaceholderFolder> folder;
  {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->connections.find(key);
    if (found == impl_->connections.end()) return kHrInvalidArg;
    // The pointer is taken out before the entry is erased, so the folder survives to be closed
    // below. A second disconnect with the same key gets kHrInvalidArg.
    folder = std::move(found->second);
    impl_->connections.erase(found);
  }
  // Unlocked, as the close waits for the callbacks under way, and they answer through execute().
  folder->close();
  return kHrOk;
}

HResult InProcessCloudFiles::create_placeholders(const std::filesystem::path& directory,
                                                 std::span<PlaceholderCreateInfo> entries, uint32_t,
                                                 uint32_t* entries_processed) {
  // Zeroed up front so that the count is defined even when no connection covers the directory.
  if (entries_processed) *entries_processed = 0;
  std::string relative;
  auto folder = impl_->connection_for(directory, &relative);
  if (!folder) return kHrNotConnected;
  return folder->create_placeholders(relative, entries, entries_processed);
}

// Answers are routed by connection key, not by path. The lock covers just the lookup, so the
// folder's work does not hold up other connections.
HResult InProcessCloudFiles::execute(const OperationInfo& info, const OperationParameters& parameters) {
  std::shared_ptr<PlaceholderFolder> folder;
  {
    std::lock_guard lock(impl_->mutex);
    auto found = impl_->connections.find(info.connection_key);
    if (found == impl_->connections.end()) return kHrNotConnected;
    folder = found->second;
  }
  return folder->execute(info, parameters);
}

// These three touch only the record files: they take no lock and leave registered roots and
// connections as they are.
Status InProcessCloudFiles::shell_register(const ShellSyncRootInfo& info) { return impl_->records.write_shell(info); }
Status InProcessCloudFiles::shell_unregister(const std::string& id) { return impl_->records.remove_shell(id); }
Status InProcessCloudFiles::delete_registration_key(std::string_view key) { return impl_->records.delete_key(key); }

Status InProcessCloudFiles::open_placeholder(const std::filesystem::path& path, std::shared_ptr<std::atomic<bool>> cancel) {
  std::string relative;
  auto folder = impl_->connection_for(path, &relative);
  if (!folder) {
    // Without a connection nothing can supply the content, so a dehydrated file fails, while a
    // file whose data is already present opens normally.
    if (has_attribute(path, kDehydratedAttribute)) return Error("cloud file provider is not running");
    return ok_status();
  }
  // The callback holds its own reference to the flag, so the flag outlives the caller's copy. A
  // null flag means the hydration cannot be cancelled this way.
  int failure = folder->hydrate(relative, [cancel] { return cancel && cancel->load(); });
  return failure == 0 ? ok_status() : Status(os_error(failure));
}

Status InProcessCloudFiles::delete_entry(const std::filesystem::path& path) {
  std::string relative;
  if (auto folder = impl_->connection_for(path, &relative)) {
    // The folder is asked before anything is removed; a non-zero answer is returned as the error
    // and the entry stays on disk.
    if (int failure = folder->notify_delete(relative); failure != 0) return os_error(failure);
  }
  std::error_code ec;
  if (!std::filesystem::remove(path, ec)) return os_error(ec ? ec.value() : ENOENT);
  return ok_status();
}

Status InProcessCloudFiles::rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::string relative_from, relative_to;
  auto folder = impl_->connection_for(from, &relative_from);
  // The folder is notified only when both paths lie in it. A move into or out of the root, or
  // between two roots, goes straight to the rename.
  if (folder && folder->relative(to)) {
    if (int failure = folder->notify_rename(relative_from, *folder->relative(to)); failure != 0)
      return os_error(failure);
  }
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return os_error(ec.value());
  return ok_status();
}

Result<std::vector<std::string>> InProcessCloudFiles::list_directory(const std::filesystem::path& path) {
  std::string relative;
  // Populating comes before the directory is read, so that entries it adds appear in this listing.
  if (auto folder = impl_->connection_for(path, &relative)) folder->populate(relative);
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) names.push_back(entry.path().filename());
  if (ec) return os_error(ec.value());
  // Directory iteration has no defined order, so sorting gives callers a stable result.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace velmora::platform
