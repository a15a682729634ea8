// The directory-listing, delete and rename callbacks of the sync root, and the decoding of a
// placeholder's file identity (the item id) that the fetch-data callback shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/src/runtime/desktop_core.h"
#include "drive/placeholders/src/provider/provider_runtime.h"
#include "platform/cloud_files.h"

namespace velmora::provider {

Result<std::string> decode_file_identity(const uint8_t* identity, uint32_t length);
// A path text as delivered: valid UTF-8 is kept, anything else (or none) is the empty text.
std::string strict_path_text(const char* path);

void on_fetch_placeholders(platform::CloudFiles& layer, const platform::CallbackInfo* info,
                           const platform::CallbackParameters* parameters);
void on_notify_delete(const ProviderRuntimeSlot& slot, const platform::CallbackInfo* info,
                      const platform::CallbackParameters* parameters);
void on_notify_rename(const ProviderRuntimeSlot& slot, const platform::CallbackInfo* info,
                      const platform::CallbackParameters* parameters);

Result<std::string> enqueue_delete_mutation(const core::DesktopCore& core, const std::string& item_id,
                                            const std::string& local_path);
Result<std::string> enqueue_rename_mutation(const core::DesktopCore& core, const std::string& item_id,
                                            const std::string& local_path, const std::string& new_name);

}  // namespace velmora::provider
