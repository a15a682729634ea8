// Deletions and renames of placeholders become mutation jobs; directory listings get an empty answer,
// since placeholders come only from the refresh.
#include "drive/placeholders/src/provider/change_callbacks.h"

#include <cstring>

#include "base/utf8.h"
#include "core/src/db/mutation_queue.h"
#include "drive/sync/agreed_state.h"
#include "drive/sync/drive_folder.h"
#include "drive/sync/local_reconcile.h"
#include "drive/sync/sync_decision.h"
#include "drive/sync/upload_file.h"

namespace velmora::provider {

namespace {

platform::OperationInfo answer_info(const platform::CallbackInfo& info, platform::OperationType type) {
  platform::OperationInfo op;
  op.type = type;
  op.connection_key = info.connection_key;
  op.transfer_key = info.transfer_key;
  op.request_key = info.request_key;
  return op;
}

void acknowledge(platform::CloudFiles& layer, const platform::CallbackInfo& info, platform::OperationType type,
                 int32_t status) {
  platform::OperationParameters parameters;
  parameters.ack.flags = 0;
  parameters.ack.completion_status = status;
  (void)layer.execute(answer_info(info, type), parameters);
}

// The last component of a path text, either separator counting.
std::string last_component(const std::string& text) {
  auto end = text.find_last_not_of("/\\");
  if (end == std::string::npos) return {};
  auto start = text.find_last_of("/\\", end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The path text without its last component, either separator counting.
std::string parent_text(const std::string& text) {
  auto end = text.find_last_not_of("/\\");
  if (end == std::string::npos) return {};
  auto cut = text.find_last_of("/\\", end);
  if (cut == std::string::npos) return {};
  auto keep = text.find_last_not_of("/\\", cut);
  return keep == std::string::npos ? std::string() : text.substr(0, keep + 1);
}

// A file written over (the write takes the dehydrated mark away) while its item's version never came
// here holds only the user's bytes: that version is a change there the entry never saw, as the push has
// it when such an entry goes up. Its removal takes those bytes alone; the item stays, shown here again.
// The bytes tell a fetch's from the user's: the store records a read's fetch only after the reader had it.
bool written_over_unseen_version(const core::DesktopCore& core, const std::string& id, const std::string& path) {
  const auto root_path = core::local_drive_root(core);
  auto item = core::read_item(core.database, root_path, id);
  if (!item.ok() || !*item || (*item)->is_folder || core::version_came_here(**item)) return false;
  auto root = core::open_local_drive_folder(core);
  if (!root) return false;
  auto place = core::open_upload_place(*root, root_path, path);
  if (!place.ok() || !*place || core::holds_none_of_the_users_bytes(core, (*place)->parent, (*place)->name))
    return false;
  auto here = core::UploadFile::open(**place);
  const auto digest = core::version_here(**item).first;
  return here.ok() && !digest.empty() && !core::equals_ascii_folded(here->sha256_hex(), digest);
}

}  // namespace

Result<std::string> decode_file_identity(const uint8_t* identity, uint32_t length) {
  if (identity == nullptr || length == 0) return Error("CFAPI callback has no file identity");
  std::string text(reinterpret_cast<const char*>(identity), length);
  if (!is_valid_utf8(text)) return Error("invalid utf-8 sequence").context("decode CFAPI file identity");
  return text;
}

std::string strict_path_text(const char* path) {
  if (path == nullptr) return {};
  std::string text(path);
  return is_valid_utf8(text) ? text : std::string();
}

void on_fetch_placeholders(platform::CloudFiles& layer, const platform::CallbackInfo* info,
                           const platform::CallbackParameters*) {
  if (!info) return;
  platform::OperationParameters parameters;
  auto& transfer = parameters.transfer_placeholders;
  transfer.flags = platform::kTransferPlaceholdersDisableOnDemandPopulation;
  transfer.completion_status = 0;
  transfer.placeholder_total_count = 0;
  transfer.placeholder_count = 0;
  transfer.entries_processed = 0;
  (void)layer.execute(answer_info(*info, platform::OperationType::TransferPlaceholders), parameters);
}

void on_notify_delete(const ProviderRuntimeSlot& slot, const platform::CallbackInfo* info,
                      const platform::CallbackParameters*) {
  auto runtime = slot.get();
  if (!runtime || !info) return;
  const std::string path = strict_path_text(info->normalized_path);
  const auto root = core::local_drive_root(*runtime->core);
  if (!core::is_trash_path(path, root)) {
    if (auto id = decode_file_identity(info->file_identity, info->file_identity_length);
        id.ok() && !written_over_unseen_version(*runtime->core, *id, path))
      (void)enqueue_delete_mutation(*runtime->core, *id, path);
  }
  acknowledge(*runtime->layer, *info, platform::OperationType::AckDelete, platform::kStatusSuccess);
}

void on_notify_rename(const ProviderRuntimeSlot& slot, const platform::CallbackInfo* info,
                      const platform::CallbackParameters* parameters) {
  auto runtime = slot.get();
  if (!runtime || !info || !parameters) return;
  const std::string target = strict_path_text(parameters->rename.target_path);
  // The program's own moves (soft-trash into Trash, a download's temporary file into place) are no
  // change to send: a job for them could never succeed.
  const auto root = core::local_drive_root(*runtime->core);
  const std::string source = strict_path_text(info->normalized_path);
  // A move to another folder is no rename: the rename route carries only the name, so the scan
  // sends such a move (upload into the new folder, then delete the old item).
  const bool moved = parent_text(source) != parent_text(target);
  if (moved || core::is_trash_path(target, root) || core::is_download_temp_name(last_component(source))) {
    acknowledge(*runtime->layer, *info, platform::OperationType::AckRename, platform::kStatusSuccess);
    return;
  }
  // A name the service cannot hold, or one the drive keeps, is never sent: the item keeps its name there
  // and the scan reports the entry. Whether it is a folder does not matter here, so both are assumed.
  const auto below = core::components_below_root(target, root);
  if (core::refused_drive_name(last_component(target), below && below->size() == 1, true)) {
    acknowledge(*runtime->layer, *info, platform::OperationType::AckRename, platform::kStatusSuccess);
    return;
  }
  auto id = decode_file_identity(info->file_identity, info->file_identity_length);
  if (!id.ok()) {
    // Nothing would ever push such a rename, and an unanswered one would keep the mover waiting.
    acknowledge(*runtime->layer, *info, platform::OperationType::AckRename, platform::kStatusUnsuccessful);
    return;
  }
  (void)enqueue_rename_mutation(*runtime->core, *id, target, last_component(target));
  acknowledge(*runtime->layer, *info, platform::OperationType::AckRename, platform::kStatusSuccess);
}

Result<std::string> enqueue_delete_mutation(const core::DesktopCore& core, const std::string& item_id,
                                            const std::string& local_path) {
  return core::enqueue_mutation(core.database, core::MutationType::Delete, item_id, local_path, std::nullopt,
                                std::nullopt, "{}");
}

Result<std::string> enqueue_rename_mutation(const core::DesktopCore& core, const std::string& item_id,
                                            const std::string& local_path, const std::string& new_name) {
  return core::enqueue_mutation(core.database, core::MutationType::Rename, item_id, local_path, std::nullopt,
                                new_name, "{}");
}

}  // namespace velmora::provider
